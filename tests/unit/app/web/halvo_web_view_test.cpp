/*
 * Drives a HalvoWebView through its startup on a hand-run executor. The view's deployment probe is
 * replaced by one that parks its resumer in the shared probes vector, so each test decides when
 * the probe settles and whether it succeeds. The build callback counts builds and hands the fake
 * web view to the model, and the fake records every page it is asked to load. The tests check that
 * start runs one probe and builds once after it settles, whether it resumes or fails. They also
 * check that the appearance (ready, offline panel, banner) follows the model's loading state and
 * error and the API's sign-in flag.
 */
#include "app/web/halvo_web_view.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "base/suspend.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "shared/halvo_origins.h"
#include "support/fake_transport.h"
#include "support/fake_web_view.h"
#include "support/memory_keychain.h"

namespace halvo {
namespace {

using test::FakeWebView;

// A deployment probe the test settles by hand.
Task<void> pendingProbe(std::shared_ptr<std::vector<Resumer<void>>> pending) {
  // The resumer is stored, not called, so the coroutine stays suspended until a test calls resume
  // or fail on it; the vector is shared with the fixture through the captured pointer.
  auto waiting = suspendUntil<void>([pending](Resumer<void> resumer) { pending->push_back(std::move(resumer)); });
  co_await std::move(waiting);
}

class HalvoWebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts from an empty environment; the first test later adds HALVO_ORIGIN to show
    // that the load goes to the origin current when the probe settles, not the one current at
    // start.
    HalvoOrigins::configure(std::make_shared<MapEnvironment>(), Bundle::load("/nonexistent-bundle"));
    api = NativeAPI::make(executor,
                          NativeAPI::Collaborators{.keychain = std::make_shared<test::MemoryKeychain>(),
                                                   .bundleIdentifier = "com.vantrel.Halvo"},
                          false, std::make_shared<test::FakeTransport>(executor));
    // The probe lambda captures the vector's shared pointer by value, while buildWebView captures
    // this, so the fixture must outlive any build the view runs.
    view = HalvoWebView::make(executor, HalvoWebView::Collaborators{
                                            .model = model,
                                            .api = api,
                                            .resolveDeployment = [pending = probes]() { return pendingProbe(pending); },
                                            .buildWebView =
                                                [this]() {
                                                  // Counting builds lets the tests show that the web
                                                  // view is built once, and only after the probe
                                                  // settles.
                                                  ++builds;
                                                  model->webView = webView;
                                                },
                                        });
  }

  ManualExecutor executor;
  std::shared_ptr<HalvoWebModel> model = std::make_shared<HalvoWebModel>();
  std::shared_ptr<NativeAPI> api;
  std::shared_ptr<FakeWebView> webView = std::make_shared<FakeWebView>();
  std::shared_ptr<std::vector<Resumer<void>>> probes = std::make_shared<std::vector<Resumer<void>>>();
  std::shared_ptr<HalvoWebView> view;
  int builds = 0;
};

TEST_F(HalvoWebViewTest, OpensOnlyOnceTheDeploymentIsSettled) {
  EXPECT_FALSE(view->appearance->ready);
  // Two starts before the executor runs must still yield a single probe.
  view->start();
  view->start();
  executor.runUntilIdle();
  ASSERT_EQ(probes->size(), 1U);
  // Nothing is built and nothing loads while the probe runs; "Sign in" has nothing to load in.
  view->reconnect();
  EXPECT_EQ(builds, 0);
  EXPECT_TRUE(webView->loads.empty());
  EXPECT_FALSE(view->appearance->ready);

  // The probe settled the production origin meanwhile: the first load goes there.
  HalvoOrigins::configure(std::make_shared<MapEnvironment>(std::map<std::string, std::string, std::less<>>{
                              {"HALVO_ORIGIN", "https://other.halvo.example"}}),
                          Bundle::load("/nonexistent-bundle"));
  (*probes)[0].resume();
  executor.runUntilIdle();
  EXPECT_TRUE(view->appearance->ready);
  EXPECT_EQ(builds, 1);
  ASSERT_EQ(webView->loads.size(), 1U);
  // The expected value is read from current() after the reconfiguration, so a load of the origin
  // taken at start would fail here.
  EXPECT_EQ(webView->loads[0].absoluteString(), HalvoOrigins::current().absoluteString());
  EXPECT_TRUE(*model->isLoading);

  // A start after the page is open neither probes again nor builds again.
  view->start();
  executor.runUntilIdle();
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(probes->size(), 1U);
}

TEST_F(HalvoWebViewTest, AProbeThatFailsStillOpensThePage) {
  view->start();
  executor.runUntilIdle();
  (*probes)[0].fail(std::runtime_error("no answer"));
  // A probe that fails is treated like one that settled: the page becomes ready and loads once.
  executor.runUntilIdle();
  EXPECT_TRUE(view->appearance->ready);
  EXPECT_EQ(webView->loads.size(), 1U);
}

TEST_F(HalvoWebViewTest, TheOfflinePanelFollowsTheLoadErrorAndReconnectLoadsTheOrigin) {
  view->start();
  executor.runUntilIdle();
  (*probes)[0].resume();
  executor.runUntilIdle();
  EXPECT_EQ(view->appearance->offlineMessage, std::nullopt);

  // The model is changed directly and the appearance is checked without running the executor, so
  // the panel reflects the model at once.
  model->isLoading = false;
  model->loadError = std::string("Could not connect to the server.");
  EXPECT_EQ(view->appearance->offlineMessage, std::optional<std::string>("Could not connect to the server."));
  EXPECT_FALSE(view->appearance->offlineLoading);

  view->reconnect();
  ASSERT_EQ(webView->loads.size(), 2U);
  EXPECT_EQ(webView->loads[1].absoluteString(), HalvoOrigins::current().absoluteString());
  // The load clears the error, and with it the panel.
  EXPECT_EQ(view->appearance->offlineMessage, std::nullopt);

  // Loading while an error shows (a load error set by a start of its own) keeps the button busy.
  model->loadError = std::string("Halvo needs to reload. Choose Reconnect to continue.");
  // An error shown together with isLoading true makes the Reconnect button busy.
  model->isLoading = true;
  EXPECT_TRUE(view->appearance->offlineLoading);
}

TEST_F(HalvoWebViewTest, TheBannerFollowsNeedsSignInWithoutReloading) {
  EXPECT_FALSE(view->appearance->showsBanner);
  // Toggling needsSignIn on the API flips showsBanner without an executor run, and no load is
  // requested either way.
  api->needsSignIn = true;
  EXPECT_TRUE(view->appearance->showsBanner);
  api->needsSignIn = false;
  EXPECT_FALSE(view->appearance->showsBanner);
  EXPECT_TRUE(webView->loads.empty());
}

}  // namespace
}  // namespace halvo
