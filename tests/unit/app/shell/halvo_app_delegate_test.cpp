/*
 * Tests how HalvoAppDelegate handles launch, activation, remote notifications, reopening, quitting
 * and push registration answers, using the AppRuntimeFixture's fakes. Each test calls start to
 * build the runtime, attach the views and make the delegate, so whatever a case sets beforehand is
 * what that delegate sees: the bridge setting, fresh fakes or a stored keychain item. Work the
 * delegate posts runs only when a test drives the ManualExecutor. In these cases only the bridge
 * value "0" turns native integration off; absent, empty and "1" leave it on.
 */
#include "app/shell/halvo_app_delegate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "../app_runtime_fixture.h"

namespace halvo {
namespace {

using nlohmann::json;

class HalvoAppDelegateTest : public test::AppRuntimeFixture {
 protected:
  // Order matters: views attach to the runtime just made, and the delegate takes that runtime.
  // Looping cases call start again, which replaces the previous runtime and delegate.
  void start() {
    makeRuntime();
    attachViews();
    delegate = HalvoAppDelegate::make(runtime);
  }

  ~HalvoAppDelegateTest() override { delegate.reset(); }

  std::shared_ptr<HalvoAppDelegate> delegate;
};

TEST_F(HalvoAppDelegateTest, BecomesThePushLayersDelegateAndKeepsRunningWithoutWindows) {
  start();
  // The push layer holds the delegate weakly; locking it must give back the very object start
  // made.
  EXPECT_EQ(remote->delegate.lock(), delegate);
  EXPECT_FALSE(HalvoAppDelegate::applicationShouldTerminateAfterLastWindowClosed());
}

TEST_F(HalvoAppDelegateTest, LaunchWithNativeIntegrationOnStartsEverythingAndRegisters) {
  const struct {
    const char* name;
    std::optional<std::string> bridge;
  } cases[] = {{"absent", std::nullopt}, {"empty", ""}, {"another value", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each case, so registration counts start at zero; the activity sources run on
    // the executor's clock.
    remote = std::make_shared<test::FakeRemoteNotifications>();
    activitySources = std::make_shared<test::FakeActivitySources>(executor.clock());
    setBridge(c.bridge);
    start();
    delegate->applicationDidFinishLaunching();
    executor.runUntilIdle();
    EXPECT_EQ(remote->registrations, 1);
    EXPECT_EQ(remote->unregistrations, 0);
    EXPECT_EQ(center->delegate.lock(), runtime->push);
    EXPECT_TRUE(runtime->activity->isRunning());
    EXPECT_TRUE(runtime->incomingCalls->hasTimer());
    // The launch authorisation flow asked the notification layer.
    EXPECT_NE(runtime->api->connectionStatus.get(), HalvoAppDelegate::kIntegrationDisabledStatus);
    // Stopping the activity, invalidating the call timer and abandoning pending page calls ends
    // work that would otherwise still hold the old page when the next case starts.
    runtime->activity->stop();
    runtime->incomingCalls->invalidateTimer();
    view->page->abandonPending();
  }
}

// The notification layer asks the push coordinator how to present a notification only while the
// application is active: without the focus source it would never ask, and every remote alert
// would pop up over the open conversation.
TEST_F(HalvoAppDelegateTest, LaunchLetsTheNotificationLayerKnowWhenTheApplicationIsActive) {
  start();
  delegate->applicationDidFinishLaunching();
  executor.runUntilIdle();
  // Asserting on the callable checks that launch installed a focus source at all. The loop then
  // flips applicationActive and shows that each answer is read at the moment it is asked.
  ASSERT_TRUE(center->isActive);
  for (const bool active : {true, false, true}) {
    applicationActive = active;
    EXPECT_EQ(center->isActive(), active);
  }
  runtime->activity->stop();
  runtime->incomingCalls->invalidateTimer();
  view->page->abandonPending();
}

TEST_F(HalvoAppDelegateTest, LaunchWithNativeIntegrationOffForgetsTheSessionAndSaysWhy) {
  // A session record is stored before start so the runtime restores it, which lets the test show
  // that launching with integration off then erases it from memory and from the keychain.
  keychain->put(test::sessionItem(), NativeAPI::Record{test::kRecordOrigin, plainSession()}.encode());
  setBridge("0");
  start();
  ASSERT_TRUE(runtime->api->session.get()) << "the stored session is restored at start";

  delegate->applicationDidFinishLaunching();
  executor.runUntilIdle();

  EXPECT_EQ(remote->registrations, 0);
  EXPECT_EQ(remote->unregistrations, 1);
  EXPECT_EQ(center->delegate.lock(), nullptr);
  EXPECT_EQ(runtime->api->session.get(), std::nullopt);
  EXPECT_EQ(keychain->item(test::sessionItem()), std::nullopt);
  EXPECT_EQ(runtime->api->connectionStatus.get(), "Native integration is disabled for this session.");
  EXPECT_FALSE(runtime->activity->isRunning());
  EXPECT_FALSE(runtime->incomingCalls->hasTimer());
  // No page function runs at all: no presence report, no call poll and no link script.
  EXPECT_TRUE(view->page->calls.empty());
  EXPECT_EQ(center->settingsReads, 0);
}

TEST_F(HalvoAppDelegateTest, ActivationRefreshesTheLinkAndWithIntegrationOnPublishesPollsAndReadsSettings) {
  const struct {
    const char* name;
    std::optional<std::string> bridge;
    bool native;
  } cases[] = {{"on", std::nullopt, true}, {"off", "0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    center = std::make_shared<test::FakeNotificationCenter>();
    setBridge(c.bridge);
    start();
    runtime->api->install(plainSession(kUser), false);
    runtime->api->observe(kUser);
    executor.runUntilIdle();
    // Install and observe already ran page functions; counting from here keeps only what the
    // activation itself runs.
    const std::size_t before = view->page->calls.size();

    delegate->applicationDidBecomeActive();
    executor.runUntilIdle();

    // The link script always runs; the call poll and the presence report only with integration.
    std::size_t bootstraps = 0;
    for (std::size_t i = before; i < view->page->calls.size(); ++i) {
      if (view->page->calls[i].body == HalvoIncomingCalls::bootstrapScript()) ++bootstraps;
    }
    EXPECT_EQ(bootstraps, c.native ? 1u : 0u);
    // With integration on that makes 3: the link script, one call poll and one presence report.
    // Off, only the link script runs.
    EXPECT_EQ(view->page->calls.size() - before, c.native ? 3u : 1u);
    EXPECT_EQ(center->settingsReads > 0, c.native);
    view->page->abandonPending();
  }
}

TEST_F(HalvoAppDelegateTest, ARemoteNotificationPollsForCallsOnlyWithIntegrationOn) {
  const struct {
    const char* name;
    std::optional<std::string> bridge;
    std::size_t polls;
  } cases[] = {{"on", std::nullopt, 1}, {"empty", "", 1}, {"off", "0", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setBridge(c.bridge);
    start();
    runtime->api->install(plainSession(kUser), false);
    runtime->api->observe(kUser);
    const std::size_t before = view->page->calls.size();
    // A payload holding only an empty "aps" object is enough to trigger a call poll.
    delegate->didReceiveRemoteNotification(json{{"aps", json::object()}});
    executor.runUntilIdle();
    EXPECT_EQ(view->page->calls.size() - before, c.polls);
    view->page->abandonPending();
  }
}

TEST_F(HalvoAppDelegateTest, ReopeningBringsTheWindowForwardAndAnswersNo) {
  start();
  // With the window hidden, both reopen calls (with and without visible windows) present it,
  // giving 2, and each answers false.
  window->visible = false;
  EXPECT_FALSE(delegate->applicationShouldHandleReopen(false));
  EXPECT_FALSE(delegate->applicationShouldHandleReopen(true));
  EXPECT_EQ(presented, 2);
}

TEST_F(HalvoAppDelegateTest, QuitStopsPresenceAndCallsLetsTheWindowCloseAndLeavesTheKeyringAlone) {
  start();
  delegate->applicationDidFinishLaunching();
  runtime->api->install(plainSession(kUser), false);
  runtime->api->observe(kUser);
  executor.runUntilIdle();
  // Answering the pending call poll with an empty list clears it. The ring that follows then opens
  // exactly one call panel for quit to close.
  view->page->answerPending(ringing(json::array()));
  executor.runUntilIdle();
  ring(aCall());
  ASSERT_EQ(panels->open, 1);
  const std::size_t itemsBefore = keychain->itemCount();
  // The item count and the cleared log isolate what quit does to the keychain: afterwards, every
  // logged operation must be a copyMatching read.
  keychain->clearLog();

  delegate->applicationShouldTerminate();
  executor.runUntilIdle();

  EXPECT_FALSE(runtime->activity->isRunning());
  EXPECT_FALSE(activitySources->watching());
  EXPECT_FALSE(runtime->incomingCalls->hasTimer());
  EXPECT_EQ(runtime->incomingCalls->current(), std::nullopt);
  EXPECT_EQ(panels->open, 0);
  EXPECT_TRUE(runtime->mainWindow->terminating());
  // Quitting signs nothing out.
  EXPECT_TRUE(runtime->api->session.get());
  EXPECT_EQ(keychain->itemCount(), itemsBefore);
  for (const auto& entry : keychain->log()) {
    EXPECT_EQ(entry.op, test::MemoryKeychain::Operation::copyMatching);
  }
  view->page->abandonPending();
}

TEST_F(HalvoAppDelegateTest, RegistrationAnswersReachThePushCoordinator) {
  start();
  // 32 bytes of 0xAB must reach the push coordinator as a 64-character lowercase hex token, "ab"
  // repeated, which the loop below builds.
  delegate->didRegisterForRemoteNotifications(std::string(32, '\xAB'));
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(runtime->push->apnsToken(), hex);
  delegate->didFailToRegisterForRemoteNotifications(PlatformError("com.example", 3, "failed"));
  // rfind with position 0 matches only at the start, so this checks that the status begins with
  // the given prefix.
  EXPECT_EQ(runtime->push->deliveryStatus.get().rfind("Push registration failed (", 0), 0u);
}

// After the quit's stop the program keeps its loop running while the leave goes out, with the
// session link, the focus watcher, the push inbox and the sleep watch still live. The user
// activated the window (a link refresh starts) just before quitting; whatever comes during the
// wait sends no presence report after the leave and starts no call poll.
TEST_F(HalvoAppDelegateTest, AfterQuitNothingReportsPresenceOrPollsForCalls) {
  using Outcome = test::FakeSessionPage::Outcome;
  const struct {
    const char* name;
    std::function<void()> happen;
  } cases[] = {
      {"the link begun before the quit finishes",
       [this]() {
         view->page->answerPending(Outcome::value({{"state", "connected"},
                                                   {"session", plainSession(kUser).toJson()},
                                                   {"identity", kUser.toJson()},
                                                   {"notificationPolicy", {{"enabled", true}, {"previews", true}}}}));
       }},
      {"the application is activated again", [this]() { delegate->applicationDidBecomeActive(); }},
      {"a remote notification arrives",
       [this]() { delegate->didReceiveRemoteNotification(json{{"aps", json::object()}}); }},
      {"the push layer hears of a remote arrival", [this]() { runtime->push->onRemoteArrival(); }},
      {"the system wakes", [this]() { powerEvents->emit(ActivityEvent::didWake); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    // Presence reports and call polls are answered at once; the link script waits for the test.
    view->page->responder = [](const test::FakeSessionPage::Call& call) -> std::optional<Outcome> {
      if (call.body == HalvoIncomingCalls::bootstrapScript()) return ringing(json::array());
      if (call.arguments.contains("clientId")) return Outcome::value({{"ok", true}});
      return std::nullopt;
    };
    delegate->applicationDidFinishLaunching();
    runtime->api->install(plainSession(kUser), false);
    runtime->api->observe(kUser);
    executor.runUntilIdle();
    delegate->applicationDidBecomeActive();
    executor.runUntilIdle();
    ASSERT_EQ(view->page->pendingCount(), 1u) << "the link script is not running";

    // Counting starts at the quit, so the reports and polls from launch and activation are not
    // included.
    const std::size_t atQuit = view->page->calls.size();
    delegate->applicationShouldTerminate();
    executor.runUntilIdle();
    c.happen();
    executor.runUntilIdle();
    // Thirty seconds of virtual time lets any timer started by the event come due before the calls
    // are counted.
    executor.advance(std::chrono::seconds(30));

    std::size_t leaves = 0;
    std::size_t reports = 0;
    std::size_t polls = 0;
    for (std::size_t i = atQuit; i < view->page->calls.size(); ++i) {
      const test::FakeSessionPage::Call& call = view->page->calls[i];
      if (call.body == HalvoIncomingCalls::bootstrapScript()) ++polls;
      // The conditional chooses which counter to increment: the leave flag separates leaves from
      // reports.
      if (call.arguments.contains("clientId")) ++(call.arguments.at("leave").get<bool>() ? leaves : reports);
    }
    // Exactly one leave, the one sent by the quit, and nothing after it.
    EXPECT_EQ(leaves, 1u);
    EXPECT_EQ(reports, 0u);
    EXPECT_EQ(polls, 0u);
    view->page->abandonPending();
  }
}

}  // namespace
}  // namespace halvo
