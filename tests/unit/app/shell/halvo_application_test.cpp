/*
 * Tests HalvoApplication's deep links and reload, plus the NoSoftwareUpdates service. SetUp builds
 * the runtime and views first, then places the scene in an optional, so it is constructed around
 * that runtime. An accepted link fronts the window once and evaluates exactly one script, the
 * open-target script for the link's kind and id. A refused link neither fronts the window nor
 * touches a queued open.
 */
#include "app/shell/halvo_application.h"

#include <gtest/gtest.h>

#include <string>

#include "../app_runtime_fixture.h"
#include "app/web/halvo_origins_web.h"

namespace halvo {
namespace {

class HalvoApplicationTest : public test::AppRuntimeFixture {
 protected:
  void SetUp() override {
    makeRuntime();
    attachViews();
    scene.emplace(runtime);
  }

  std::optional<HalvoApplication> scene;
};

TEST_F(HalvoApplicationTest, AnAcceptedDeepLinkFrontsTheWindowAndOpensItsTarget) {
  const struct {
    const char* link;
    const char* kind;
    const char* id;
  } cases[] = {
      {"halvo://conversation/abc_1-2", "message", "abc_1-2"},
      {"halvo://call/C-9", "call", "C-9"},
      {"halvo://event/e_1", "event", "e_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // Clearing the evaluated scripts means scripts() holds only what this link produced.
    // Conversation links map to the "message" kind.
    mainView->evaluated.clear();
    const int before = presented;
    EXPECT_TRUE(scene->openDeepLink(c.link));
    EXPECT_EQ(presented, before + 1);
    ASSERT_EQ(scripts().size(), 1u);
    EXPECT_EQ(scripts()[0], HalvoWebOrigins::openTargetScript(c.kind, c.id));
  }
}

TEST_F(HalvoApplicationTest, ARefusedDeepLinkMovesNothing) {
  const char* refused[] = {
      "halvo://conversation/abc?x=1", "halvo://conversation/abc#top", "halvo://user@conversation/abc",
      "halvo://conversation:80/abc",  "halvo://channel/abc",          "halvo://conversation/",
      "halvo://conversation/a%41",    "https://conversation/abc",     "halvo://conversation/a b",
      "not a link",                   "",
  };
  // While the page is loading, openTarget queues a pending script instead of running it.
  // Remembering that script lets each refused link show it left the queued open untouched.
  runtime->web->isLoading = true;
  runtime->push->openTarget("message", "waiting");
  const std::optional<std::string> waiting = runtime->web->pendingOpenScript;
  const int before = presented;
  for (const char* link : refused) {
    SCOPED_TRACE(link);
    EXPECT_FALSE(scene->openDeepLink(link));
    EXPECT_EQ(presented, before);
    EXPECT_EQ(runtime->web->pendingOpenScript, waiting);
  }
}

TEST_F(HalvoApplicationTest, WithNativeIntegrationOffADeepLinkFrontsTheWindowButOpensNothing) {
  setBridge("0");
  // With integration off the link is still accepted and fronts the window, but neither runs nor
  // queues a script.
  EXPECT_TRUE(scene->openDeepLink("halvo://conversation/abc"));
  EXPECT_EQ(presented, 1);
  EXPECT_TRUE(scripts().empty());
  EXPECT_EQ(runtime->web->pendingOpenScript, std::nullopt);
}

TEST_F(HalvoApplicationTest, ReloadAlwaysLoadsTheCurrentOrigin) {
  // The page sits on a path with a query; reload ignores it and loads the current origin's root,
  // marking the web view as loading.
  mainView->page.setUrl("https://app.halvo.example/channels/general?x=1");
  scene->reloadHalvo();
  ASSERT_EQ(mainView->loads.size(), 1u);
  EXPECT_EQ(mainView->loads[0].absoluteString(), HalvoOrigins::current().absoluteString());
  EXPECT_TRUE(runtime->web->isLoading.get());
}

TEST(NoSoftwareUpdates, DoNothing) {
  // Every call is a no-op; even after setAutomaticallyChecks(true) both flags stay false.
  NoSoftwareUpdates updates;
  EXPECT_FALSE(updates.enabled());
  updates.setAutomaticallyChecks(true);
  updates.checkOnLaunch();
  updates.checkForUpdates();
  EXPECT_FALSE(updates.canCheck().get());
  EXPECT_FALSE(updates.automaticallyChecks().get());
}

}  // namespace
}  // namespace halvo
