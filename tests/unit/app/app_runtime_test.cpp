/*
 * Unit tests for AppRuntime on the fixture's fakes. They cover the native-integration switch and
 * the components it builds and wires. They check how accepting an incoming call guards against
 * stale or expired calls, and how open targets queue in the main view and run later. They also
 * cover how identity changes and sleep and wake affect the call poller, when the push layer counts
 * Halvo as showing, and the order of work after a session links. Each test starts from SetUp's
 * signed-in runtime with the executor drained.
 */
#include "app/app_runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/web/halvo_origins_web.h"
#include "app_runtime_fixture.h"

namespace halvo {
namespace {

using nlohmann::json;

class AppRuntimeTest : public test::AppRuntimeFixture {
 protected:
  // attachViews uses runtime->link, so the runtime must exist first. runUntilIdle then settles
  // whatever sign-in started, so each test begins with no queued work.
  void SetUp() override {
    makeRuntime();
    attachViews();
    signIn();
    executor.runUntilIdle();
  }

  static std::string callScript(const std::string& channel) {
    // value() throws when the builder refuses a channel, so a refusal fails the test instead of
    // comparing against an empty optional.
    return HalvoWebOrigins::openTargetScript("call", channel).value();
  }
};

// Only the exact string "0" turns integration off. Absence, an empty value, other words, and
// padded or doubled zeros all leave it on.
TEST(NativeIntegrationSwitch, IsOffOnlyForExactlyZero) {
  const struct {
    const char* name;
    std::optional<std::string> value;
    bool enabled;
  } cases[] = {
      {"absent", std::nullopt, true}, {"empty", "", true},     {"zero", "0", false},
      {"one", "1", true},             {"false", "false", true}, {"zero with a space", "0 ", true},
      {"double zero", "00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh environment, so no setting carries into the next case.
    MapEnvironment environment;
    if (c.value) environment.set("HALVO_NATIVE_BRIDGE", *c.value);
    EXPECT_EQ(nativeIntegrationEnabled(environment), c.enabled);
  }
}

TEST_F(AppRuntimeTest, BuildsOneOfEachComponentAndConnectsThem) {
  EXPECT_TRUE(runtime->incomingPanel && runtime->web && runtime->mainWindow && runtime->api && runtime->push &&
              runtime->link && runtime->previewSettings && runtime->activity && runtime->incomingCalls);
  EXPECT_TRUE(runtime->push->openTarget && runtime->push->isShowingHalvo && runtime->push->onRemoteArrival);
  EXPECT_TRUE(runtime->api->onIdentityChange && runtime->link->onConnected);
  EXPECT_TRUE(runtime->incomingPanel->onOpen && runtime->incomingPanel->onDismiss && runtime->incomingPanel->loadAvatar);
  // Sleep and wake are watched from the start, for the life of the program.
  EXPECT_TRUE(powerEvents->watching());
  // The activity monitor does not start until launch.
  EXPECT_FALSE(activitySources->watching());
}

// The session link registers the device the push coordinator describes, without reading the
// identifier again: with a keyring that cannot keep a newly made identifier, a second read would
// make another one, and the two registrations would name different devices.
TEST_F(AppRuntimeTest, TheLinkRegistersTheDeviceThePushCoordinatorDescribes) {
  // Clearing the log first means only the keyring operations of this second makeRuntime are
  // checked.
  keychain->clearLog();
  makeRuntime();
  EXPECT_EQ(runtime->link->deviceId(), runtime->push->device().id);
  for (const auto& op : keychain->log()) {
    EXPECT_NE(op.query.account, "installation") << "the identifier was read again";
  }
}

TEST_F(AppRuntimeTest, AcceptingTheCurrentCallDismissesItFrontsTheWindowAndOpensItsChannel) {
  // ring() leaves the call current with its panel shown, which is why exactly one panel is open.
  const HalvoIncomingCall call = ring(aCall());
  ASSERT_EQ(panels->open, 1);

  runtime->incomingPanel->onOpen(call);

  EXPECT_EQ(runtime->incomingCalls->current(), std::nullopt);
  EXPECT_TRUE(runtime->incomingCalls->dismissed().contains(call.id()));
  EXPECT_EQ(panels->open, 0);
  EXPECT_EQ(presented, 1);
  // The channel, not the room.
  ASSERT_EQ(scripts().size(), 1u);
  // aCall names the channel "channel-" plus the room, so room-1 opens as channel-room-1.
  EXPECT_EQ(scripts()[0], callScript("channel-room-1"));
}

TEST_F(AppRuntimeTest, AStaleAcceptThatDiffersInOneFieldDoesNothing) {
  const HalvoIncomingCall current = ring(aCall());
  const struct {
    const char* field;
    std::function<void(HalvoIncomingCall&)> change;
  } cases[] = {
      {"roomId", [](HalvoIncomingCall& call) { call.roomId += "x"; }},
      {"channelId", [](HalvoIncomingCall& call) { call.channelId += "x"; }},
      {"callerName", [](HalvoIncomingCall& call) { call.callerName += "x"; }},
      {"startedAt", [](HalvoIncomingCall& call) { call.startedAt += 1; }},
      {"expiresAt", [](HalvoIncomingCall& call) { call.expiresAt += 1; }},
      {"callerAvatarPath", [](HalvoIncomingCall& call) { call.callerAvatarPath = std::nullopt; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // Each case starts from a copy of the current call with exactly one field changed. After every
    // rejected accept, all of the state must be the same as before.
    HalvoIncomingCall stale = current;
    c.change(stale);
    runtime->incomingPanel->onOpen(stale);
    EXPECT_EQ(runtime->incomingCalls->current(), current);
    EXPECT_TRUE(runtime->incomingCalls->dismissed().empty());
    EXPECT_EQ(panels->open, 1);
    EXPECT_EQ(presented, 0);
    EXPECT_TRUE(scripts().empty());
  }
}

TEST_F(AppRuntimeTest, ACallThatStoppedRingingIsNotAccepted) {
  const HalvoIncomingCall call = ring(aCall());
  // The expiry equal to now counts as passed.
  executor.virtualClock().advance(std::chrono::milliseconds(static_cast<long>(call.expiresAt - now())));
  runtime->incomingPanel->onOpen(call);
  EXPECT_EQ(presented, 0);
  EXPECT_TRUE(scripts().empty());
  EXPECT_TRUE(runtime->incomingCalls->dismissed().empty());
}

TEST_F(AppRuntimeTest, AcceptingWithNativeIntegrationOffDismissesAndFrontsButRunsNoScript) {
  const HalvoIncomingCall call = ring(aCall());
  // The switch is turned off after the call rang, so it is read when the call is accepted.
  setBridge("0");
  runtime->incomingPanel->onOpen(call);
  EXPECT_EQ(runtime->incomingCalls->current(), std::nullopt);
  EXPECT_EQ(panels->open, 0);
  EXPECT_EQ(presented, 1);
  EXPECT_TRUE(scripts().empty());
  // Nothing is kept to run later either.
  EXPECT_EQ(runtime->web->pendingOpenScript, std::nullopt);
}

TEST_F(AppRuntimeTest, OpenTargetFrontsTheWindowEvenForATargetThePageCannotOpen) {
  // While the page is loading, the script is held in pendingOpenScript instead of being run, so
  // the test can see what was queued.
  runtime->web->isLoading = true;  // the script waits for the load to finish
  runtime->push->openTarget("message", "abc");
  const std::optional<std::string> queued = runtime->web->pendingOpenScript;
  ASSERT_EQ(queued, HalvoWebOrigins::openTargetScript("message", "abc"));
  EXPECT_EQ(presented, 1);

  const struct {
    const char* kind;
    const char* id;
  } refused[] = {{"channel", "abc"}, {"message", ""}, {"Message", "abc"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.kind);
    const int before = presented;
    runtime->push->openTarget(c.kind, c.id);
    EXPECT_EQ(presented, before + 1);
    // A refused target leaves the earlier waiting script in place instead of clearing it.
    EXPECT_EQ(runtime->web->pendingOpenScript, queued);
  }
}

TEST_F(AppRuntimeTest, OpenTargetReplacesAWaitingTargetAndRunsItOnceThePageCanTakeIt) {
  runtime->web->isLoading = true;
  runtime->push->openTarget("message", "first");
  // Only one script waits at a time, so the second target replaces the first.
  runtime->push->openTarget("event", "second");
  EXPECT_TRUE(scripts().empty());
  runtime->web->isLoading = false;
  // The test flushes by hand once loading is off.
  runtime->web->flushPendingOpenScript();
  ASSERT_EQ(scripts().size(), 1u);
  EXPECT_EQ(scripts()[0], HalvoWebOrigins::openTargetScript("event", "second"));
}

TEST_F(AppRuntimeTest, NothingComesForwardBeforeAWindowIsAttached) {
  // This replaces the fixture's runtime with one whose window was never attached, so presenting
  // has nothing to act on.
  makeRuntime();  // a fresh graph, no window attached
  runtime->bringMainWindowForward();
  runtime->push->openTarget("message", "abc");
  EXPECT_EQ(presented, 0);
}

TEST_F(AppRuntimeTest, AnIdentityChangeWhileATargetIsQueuedMeansThePageNeverReceivesIt) {
  int exportsCleared = 0;
  // A counting hook replaces the page-export clearing, so the test can see it run exactly once.
  runtime->web->clearExports = [&exportsCleared]() { ++exportsCleared; };
  ring(aCall());
  runtime->web->isLoading = true;
  runtime->push->openTarget("message", "abc");
  ASSERT_TRUE(runtime->web->pendingOpenScript);

  // Observing a different user is the identity change being tested.
  api->observe(HalvoIdentity{"user-2", "workspace-1"});

  EXPECT_EQ(runtime->web->pendingOpenScript, std::nullopt);
  EXPECT_EQ(exportsCleared, 1);
  // The call poller forgot the account and hid the panel.
  EXPECT_EQ(runtime->incomingCalls->current(), std::nullopt);
  EXPECT_EQ(panels->open, 0);
  runtime->web->isLoading = false;
  runtime->web->flushPendingOpenScript();
  // Even once the page can take scripts, nothing runs, so the dropped target is gone for good.
  EXPECT_TRUE(scripts().empty());
}

TEST_F(AppRuntimeTest, GoingToSleepStopsPollingWhateverTheSwitchAndWakingRestartsItOnlyWithIntegrationOn) {
  const struct {
    const char* name;
    std::optional<std::string> bridge;
    bool pollsAfterWake;
  } cases[] = {{"on", std::nullopt, true}, {"empty", "", true}, {"off", "0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bridge is cleared while polling starts, so every case begins with a ringing call and a
    // live timer. The case's own setting applies only from sleep on.
    setBridge(std::nullopt);
    view->page->scripted.push_back(ringing(json::array({aCall()})));
    runtime->incomingCalls->start();
    executor.runUntilIdle();
    ASSERT_TRUE(runtime->incomingCalls->current());
    ASSERT_TRUE(runtime->incomingCalls->hasTimer());
    setBridge(c.bridge);

    // Sleep ends polling and drops the current call whatever the switch says.
    powerEvents->emit(ActivityEvent::willSleep);
    executor.runUntilIdle();
    EXPECT_FALSE(runtime->incomingCalls->hasTimer());
    EXPECT_EQ(runtime->incomingCalls->current(), std::nullopt);
    EXPECT_EQ(panels->open, 0);

    const std::size_t scriptsBefore = view->page->calls.size();
    powerEvents->emit(ActivityEvent::didWake);
    executor.runUntilIdle();
    EXPECT_EQ(runtime->incomingCalls->hasTimer(), c.pollsAfterWake);
    // A wake that restarts polling sends a page script at once.
    EXPECT_EQ(view->page->calls.size() > scriptsBefore, c.pollsAfterWake);
    // This settles any script the wake sent and stops the timer, so the next case's start() begins
    // from a quiet poller.
    view->page->answerPending(ringing(json::array()));
    executor.runUntilIdle();
    runtime->incomingCalls->invalidateTimer();
  }
}

TEST_F(AppRuntimeTest, OtherActivityEventsLeaveThePollerAlone) {
  runtime->incomingCalls->start();
  executor.runUntilIdle();
  // Screen locking, screen sleep and session resignation are not sleep, so the poller's timer must
  // survive each of them.
  for (const ActivityEvent event : {ActivityEvent::screenLocked, ActivityEvent::screensDidSleep,
                                    ActivityEvent::sessionDidResignActive}) {
    powerEvents->emit(event);
    executor.runUntilIdle();
    EXPECT_TRUE(runtime->incomingCalls->hasTimer());
  }
  // Leaves no page script waiting before the timer is stopped.
  view->page->abandonPending();
  runtime->incomingCalls->invalidateTimer();
}

TEST_F(AppRuntimeTest, HalvoShowsOnlyWhileTheWindowIsFrontmostAndThePageIsLoadedWithoutError) {
  const struct {
    const char* name;
    bool visible, active, iconified, loading;
    std::optional<std::string> error;
    bool showing;
  } cases[] = {
      {"frontmost and loaded", true, true, false, false, std::nullopt, true},
      {"loading", true, true, false, true, std::nullopt, false},
      {"offline", true, true, false, false, "The request timed out.", false},
      {"inactive", true, false, false, false, std::nullopt, false},
      {"iconified", true, true, true, false, std::nullopt, false},
      {"hidden", false, true, false, false, std::nullopt, false},
  };
  // Each case differs from the "frontmost and loaded" row in exactly one condition, so each false
  // result pins down that one condition.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window->visible = c.visible;
    window->active = c.active;
    window->iconified = c.iconified;
    runtime->web->isLoading = c.loading;
    runtime->web->loadError = c.error;
    EXPECT_EQ(runtime->push->isShowingHalvo(), c.showing);
  }
}

TEST_F(AppRuntimeTest, ARemoteArrivalPollsForCalls) {
  const std::size_t before = view->page->calls.size();
  runtime->push->onRemoteArrival();
  executor.runUntilIdle();
  // A remote arrival triggers exactly one poll, and so exactly one new page script.
  EXPECT_EQ(view->page->calls.size(), before + 1);
  view->page->abandonPending();
}

TEST_F(AppRuntimeTest, AfterALinkedSessionCallsArePolledPresenceIsPublishedThenRegistrationAndPreviewsRun) {
  const std::size_t before = view->page->calls.size();
  runtime->link->onConnected();
  executor.runUntilIdle();
  // The call poll and the presence report, in that order; then, once the registration pass has
  // ended (at once: the push layer has given no token), the preview setting is read again.
  EXPECT_FALSE(runtime->push->synchronizing());
  // The preview read is the third script, and it stays busy because the fake page answers none of
  // them.
  ASSERT_EQ(view->page->calls.size(), before + 3);
  EXPECT_EQ(view->page->calls[before].body, HalvoIncomingCalls::bootstrapScript());
  EXPECT_TRUE(view->page->calls[before + 1].arguments.contains("clientId"));
  EXPECT_TRUE(runtime->previewSettings->busy.get());
  view->page->abandonPending();
}

TEST_F(AppRuntimeTest, TapsQueuedWhileSignedOutAreResolvedAfterRegistrationInOrderAndPreviewsComeLast) {
  // Signing out makes the taps below queue instead of resolving.
  runtime->api->resetSession();
  executor.runUntilIdle();
  ASSERT_EQ(runtime->api->session.get(), std::nullopt);
  // The expiry is a minute ahead of the virtual clock, so the queued taps are still valid when
  // they resolve later.
  const auto delivery = [this](const Uuid& id) {
    return json{{"aps", {{"alert", {{"title", "New message"}, {"body", "Hi"}}}}},
                {"deliveryId", id.upperString()},
                {"account", kUser.toJson()},
                {"expiresAt", now() + 60'000}};
  };
  const auto resolveUrl = [](const Uuid& id) {
    // The payload names the delivery in upper case, while the resolve path uses lower case.
    return "https://app.halvo.example/api/halvo/native/v1/deliveries/" + id.lowerString() + "/resolve";
  };
  const Uuid first = Uuid::random();
  const Uuid second = Uuid::random();
  for (const Uuid& id : {first, second}) {
    // While signed out, resolveDelivery succeeds by queueing the tap.
    auto queued = test::runTask(executor, runtime->push->resolveDelivery(delivery(id)));
    ASSERT_TRUE(queued.succeeded());
  }
  ASSERT_EQ(runtime->push->pendingDeliveries().size(), 2u);

  signIn();
  executor.runUntilIdle();
  int target = 0;
  for (const Uuid& id : {first, second}) {
    ++target;
    // Each answer is bound to its delivery's URL, with targets m-1 for the first and m-2 for the
    // second.
    wire->enqueue(test::Answer::json(200, json{{"account", kUser.toJson()},
                                               {"target", {{"kind", "message"}, {"id", "m-" + std::to_string(target)}}}}
                                              .dump())
                      .forUrl(resolveUrl(id)));
  }
  // How many requests had gone out when each page script started.
  std::vector<std::size_t> requestsAtScript;
  // The responder answers no page script and records how many requests had gone out when each one
  // started.
  view->page->responder = [this, &requestsAtScript](const test::FakeSessionPage::Call&) {
    requestsAtScript.push_back(wire->requests().size());
    return std::optional<test::FakeSessionPage::Outcome>();
  };

  runtime->link->onConnected();
  executor.runUntilIdle();

  ASSERT_EQ(wire->requests().size(), 2u);
  // The queued taps resolve in the order they arrived.
  EXPECT_EQ(wire->requests()[0].url, resolveUrl(first));
  EXPECT_EQ(wire->requests()[1].url, resolveUrl(second));
  EXPECT_TRUE(runtime->push->pendingDeliveries().empty());
  ASSERT_EQ(scripts().size(), 2u);
  EXPECT_EQ(scripts()[0], HalvoWebOrigins::openTargetScript("message", "m-1"));
  EXPECT_EQ(scripts()[1], HalvoWebOrigins::openTargetScript("message", "m-2"));
  // The preview setting's read is the last page script, after both resolutions.
  ASSERT_FALSE(requestsAtScript.empty());
  // A count of 2 means the last page script started only after both resolve requests had gone out.
  EXPECT_EQ(requestsAtScript.back(), 2u);
  EXPECT_TRUE(runtime->previewSettings->busy.get());
  view->page->abandonPending();
}

}  // namespace
}  // namespace halvo
