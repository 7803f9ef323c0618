/*
 * Tests the presence monitor in two layers: the pure `decide` rule that maps policy flags and idle
 * seconds to active, away or offline, and the running monitor driven through a fixture with fake
 * activity sources and a manual executor clock. Events and one-second ticks change the policy
 * flags and then publish through the publisher, whose ten-second repeat rule and leaves show up in
 * `reports()`, `leaves()` and `calls()`. Each test builds a monitor, starts it, and then moves
 * time with `advance` or drains posted work with `runUntilIdle` before checking what was sent.
 */
#include "app/presence/halvo_activity_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "support/fake_activity_sources.h"
#include "unit/app/presence/presence_fixture.h"

namespace halvo::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Sets all four flags explicitly, in field order (sleeping, locked, screens sleeping, session
// active), so each case states its whole policy.
HalvoActivityPolicy policyWith(bool sleeping, bool locked, bool screensSleeping, bool sessionActive) {
  HalvoActivityPolicy policy;
  policy.sleeping = sleeping;
  policy.locked = locked;
  policy.screensSleeping = screensSleeping;
  policy.sessionActive = sessionActive;
  return policy;
}

// The cases fix the order of checks. Sleeping gives offline before anything else is looked at.
// Then locked, screens asleep or a session off the console gives away. Only then does idle decide:
// it must be a finite value in [0, 300). For example, 299.9 is active, while 300, NaN, infinity
// and -0.5 are all away.
TEST(HalvoActivityDecision, FirstMatchWins) {
  using Activity = HalvoActivityMonitor::Activity;
  struct Case {
    const char* name;
    HalvoActivityPolicy policy;
    double idle;
    Activity expected;
  };
  // A default-constructed policy lets the idle time decide, since zero idle under it is active.
  const HalvoActivityPolicy awake;
  const std::vector<Case> cases = {
      {"awake and just used", awake, 0, Activity::active},
      {"awake, idle under the limit", awake, 299.9, Activity::active},
      {"awake, idle at the limit", awake, 300, Activity::away},
      {"awake, idle over the limit", awake, 86400, Activity::away},
      {"idle unknown", awake, kNaN, Activity::away},
      {"idle infinite", awake, kInfinity, Activity::away},
      {"idle negatively infinite", awake, -kInfinity, Activity::away},
      {"idle negative", awake, -0.5, Activity::away},
      {"locked", policyWith(false, true, false, true), 0, Activity::away},
      {"screens asleep", policyWith(false, false, true, true), 0, Activity::away},
      {"session off the console", policyWith(false, false, false, false), 0, Activity::away},
      {"sleeping", policyWith(true, false, false, true), 0, Activity::offline},
      {"sleeping wins over a locked screen", policyWith(true, true, false, true), 0, Activity::offline},
      {"sleeping wins over everything", policyWith(true, true, true, false), kNaN, Activity::offline},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HalvoActivityMonitor::decide(c.policy, c.idle), c.expected) << c.name;
  }
}

class HalvoActivityMonitorTest : public PresenceFixture {
 protected:
  // Every report is answered with ok true, so no report stays in flight and only the publisher's
  // repeat rule decides what goes out.
  HalvoActivityMonitorTest() { answerReports = Outcome::value({{"ok", true}}); }

  // The sources of the monitor made last.
  std::shared_ptr<FakeActivitySources> sources;
  // This relies on declaration order: `sources` is declared above and is default-initialised
  // first, so the assignment inside `makeMonitor` is not overwritten afterwards.
  std::shared_ptr<HalvoActivityMonitor> monitor = makeMonitor();

  std::shared_ptr<HalvoActivityMonitor> makeMonitor() {
    // Each call replaces `sources`, so the fixture can only reach the newest monitor's sources;
    // giving them the executor's clock makes idle and poll timing follow `advance`.
    sources = std::make_shared<FakeActivitySources>(executor.clock());
    return HalvoActivityMonitor::make(makePublisher(), sources, executor);
  }

  // Reports an event and lets everything it started run.
  void emit(ActivityEvent event) {
    // The monitor's reaction to an event is posted to the executor, so nothing is published until
    // the queue is drained.
    sources->emit(event);
    executor.runUntilIdle();
  }

  void startMonitor() {
    monitor->start();
    executor.runUntilIdle();
  }
};

TEST_F(HalvoActivityMonitorTest, StartingReadsTheSessionAndPublishesAtOnce) {
  // The first field is "on the console" and the second is "locked", so this session is locked and
  // the first report must be away.
  sources->session = ConsoleSession{true, true};
  startMonitor();
  EXPECT_TRUE(monitor->isRunning());
  EXPECT_TRUE(sources->watching());
  EXPECT_TRUE(monitor->policy().locked);
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_FALSE(reports()[0].active);
}

// A second start changes nothing: one watch, one timer and one report. One poll after one second
// shows the tick period.
TEST_F(HalvoActivityMonitorTest, StartingTwiceWatchesOnceWithOneTimer) {
  startMonitor();
  startMonitor();
  EXPECT_EQ(sources->starts, 1);
  EXPECT_EQ(executor.pendingTimers(), 1u);
  EXPECT_EQ(reports().size(), 1u);

  executor.advance(seconds(1));
  EXPECT_EQ(sources->polls, 1);
}

// The activity never changes here, so although every one-second tick polls, only the ticks 10 s
// apart publish: 25 polls, but sends at 0, 10 and 20.
TEST_F(HalvoActivityMonitorTest, EveryTickPollsAndPublishesUnderTheTenSecondRule) {
  sources->session = ConsoleSession{true, false};
  startMonitor();
  std::vector<double> sentAt{0};
  for (int second = 1; second <= 25; ++second) {
    const std::size_t before = reports().size();
    executor.advance(seconds(1));
    if (reports().size() > before) sentAt.push_back(second);
  }
  EXPECT_EQ(sources->polls, 25);
  EXPECT_EQ(sentAt, (std::vector<double>{0, 10, 20}));
}

TEST_F(HalvoActivityMonitorTest, IdleReachingTheLimitIsAwayAtTheNextTick) {
  sources->idle = 299;
  startMonitor();
  ASSERT_TRUE(reports().back().active);

  sources->idle = 300;
  // The new idle value is only read by the tick due at 1000 ms, so nothing is sent at 999 ms.
  executor.advance(milliseconds(999));
  EXPECT_EQ(reports().size(), 1u);
  executor.advance(milliseconds(1));
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_FALSE(reports()[1].active);
}

TEST_F(HalvoActivityMonitorTest, AnUnknownIdleTimeIsAway) {
  sources->idle = FakeActivitySources::kUnknownIdle;
  startMonitor();
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_FALSE(reports()[0].active);
}

// willSleep makes the activity offline, which ends the stretch with a leave under the current
// client; wake starts a new stretch with a fresh client id.
TEST_F(HalvoActivityMonitorTest, SleepLeavesAndWakeStartsANewStretch) {
  startMonitor();
  const std::string before = reports()[0].clientId;

  emit(ActivityEvent::willSleep);
  EXPECT_TRUE(monitor->policy().sleeping);
  ASSERT_EQ(leaves().size(), 1u);
  EXPECT_EQ(leaves()[0].clientId, before);

  // Ticks while asleep publish offline again, which sends nothing more.
  executor.advance(seconds(3));
  // `calls()` counts reports and leaves together: the first report plus the leave.
  EXPECT_EQ(calls().size(), 2u);

  emit(ActivityEvent::didWake);
  EXPECT_FALSE(monitor->policy().sleeping);
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_TRUE(reports()[1].active);
  EXPECT_NE(reports()[1].clientId, before);
}

// Lock events publish without waiting for a tick, and since no leave happened the client id stays
// the same.
TEST_F(HalvoActivityMonitorTest, TheScreenLockAndItsReleaseAreReportedAtOnce) {
  startMonitor();
  emit(ActivityEvent::screenLocked);
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_FALSE(reports()[1].active);
  emit(ActivityEvent::screenUnlocked);
  ASSERT_EQ(reports().size(), 3u);
  EXPECT_TRUE(reports()[2].active);
  EXPECT_EQ(reports()[2].clientId, reports()[0].clientId);
}

// What each event does to the policy, from a policy with every flag against it and a session that
// reads as on the console and locked. The events that bring the user back re-read that session.
TEST_F(HalvoActivityMonitorTest, EachEventSetsItsFlag) {
  struct Case {
    ActivityEvent event;
    HalvoActivityPolicy expected;
  };
  // Sleeping and screens asleep are set, while locked and session active are clear, so each case
  // shows which flag its event touches and whether it re-reads the locked on-console session.
  const HalvoActivityPolicy start = policyWith(true, false, true, false);
  const std::vector<Case> cases = {
      {ActivityEvent::willSleep, policyWith(true, false, true, false)},
      {ActivityEvent::didWake, policyWith(false, true, true, true)},
      {ActivityEvent::screensDidSleep, policyWith(true, false, true, false)},
      {ActivityEvent::screensDidWake, policyWith(true, true, false, true)},
      {ActivityEvent::sessionDidResignActive, policyWith(true, false, true, false)},
      {ActivityEvent::sessionDidBecomeActive, policyWith(true, true, true, true)},
      {ActivityEvent::screenLocked, policyWith(true, true, true, false)},
      {ActivityEvent::screenUnlocked, policyWith(true, false, true, false)},
      {ActivityEvent::consoleSessionFound, policyWith(true, true, true, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.event));
    // The session reads as unlocked and off the console at start, so `start` holds.
    auto fresh = makeMonitor();
    sources->session = ConsoleSession{false, false};
    // The session is read synchronously in `start`, so the assertion below holds without running
    // the executor.
    fresh->start();
    // The handler is called directly so that `start` holds before any session reads triggered by
    // events.
    fresh->workspaceChanged(ActivityEvent::willSleep);
    fresh->workspaceChanged(ActivityEvent::screensDidSleep);
    ASSERT_EQ(fresh->policy(), start);

    sources->session = ConsoleSession{true, true};
    emit(c.event);
    EXPECT_EQ(fresh->policy(), c.expected);
    // Stopping here keeps this monitor's timer from ticking on into later cases.
    fresh->stop();
  }
}

TEST_F(HalvoActivityMonitorTest, EveryEventPublishes) {
  startMonitor();
  emit(ActivityEvent::willSleep);
  // Only the publish after the event can have sent the leave: no tick has run.
  EXPECT_EQ(sources->polls, 0);
  EXPECT_EQ(leaves().size(), 1u);
}

TEST_F(HalvoActivityMonitorTest, ALockDuringSleepIsSeenOnWake) {
  startMonitor();
  emit(ActivityEvent::willSleep);
  // The lock is set on the session while asleep; didWake re-reads it, so the first report after
  // wake is away.
  sources->session = ConsoleSession{true, true};
  emit(ActivityEvent::didWake);
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_FALSE(reports()[1].active);
}

TEST_F(HalvoActivityMonitorTest, ReadingTheSessionFillsGapsAndKeepsFlagsWithoutASession) {
  struct Case {
    const char* name;
    std::optional<ConsoleSession> session;
    bool sessionActive;
    bool locked;
  };
  // Without a session the flags stay as they were set below. A session with a missing value falls
  // back to on the console and unlocked, so "neither value given" clears the lock and sets session
  // active.
  const std::vector<Case> cases = {
      {"no session to read", std::nullopt, false, true},
      {"neither value given", ConsoleSession{std::nullopt, std::nullopt}, true, false},
      {"only on the console given", ConsoleSession{false, std::nullopt}, false, false},
      {"only the lock given", ConsoleSession{std::nullopt, true}, true, true},
      {"both given", ConsoleSession{false, true}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = makeMonitor();
    fresh->start();
    // Off the console and locked are set first, so that keeping the flags is visible against the
    // fallback values.
    fresh->workspaceChanged(ActivityEvent::sessionDidResignActive);
    fresh->screenLocked();

    sources->session = c.session;
    fresh->readLockState();
    EXPECT_EQ(fresh->policy().sessionActive, c.sessionActive);
    EXPECT_EQ(fresh->policy().locked, c.locked);
    fresh->stop();
  }
}

TEST_F(HalvoActivityMonitorTest, ASessionFoundAfterStartIsReadAndPublished) {
  // With no session at start the flags keep their defaults, so the first report is active.
  sources->session = std::nullopt;
  startMonitor();
  ASSERT_TRUE(reports().back().active);

  sources->session = ConsoleSession{true, true};
  emit(ActivityEvent::consoleSessionFound);
  EXPECT_TRUE(monitor->policy().locked);
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_FALSE(reports()[1].active);
}

TEST_F(HalvoActivityMonitorTest, DisplaysFoundAsleepByThePollAreAway) {
  startMonitor();
  // The fake delivers this event during the next poll; the monitor applies it and publishes in
  // that same tick.
  sources->onNextPoll = {ActivityEvent::screensDidSleep};
  executor.advance(seconds(1));
  EXPECT_TRUE(monitor->policy().screensSleeping);
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_FALSE(reports()[1].active);

  sources->onNextPoll = {ActivityEvent::screensDidWake};
  executor.advance(seconds(1));
  EXPECT_FALSE(monitor->policy().screensSleeping);
  ASSERT_EQ(reports().size(), 3u);
  EXPECT_TRUE(reports()[2].active);
}

// Stop cancels the timer, ends the watch and sends a leave for the current client. After that,
// time and events cause no polls and no further calls.
TEST_F(HalvoActivityMonitorTest, StoppingEndsTheTimerAndTheWatchAndLeaves) {
  startMonitor();
  const std::string client = reports()[0].clientId;
  monitor->stop();
  executor.runUntilIdle();
  EXPECT_FALSE(monitor->isRunning());
  EXPECT_EQ(executor.pendingTimers(), 0u);
  EXPECT_FALSE(sources->watching());
  ASSERT_EQ(leaves().size(), 1u);
  EXPECT_EQ(leaves()[0].clientId, client);

  executor.advance(seconds(30));
  sources->emit(ActivityEvent::screenLocked);
  executor.runUntilIdle();
  EXPECT_EQ(sources->polls, 0);
  EXPECT_EQ(calls().size(), 2u);
}

// A monitor that was never started still publishes when asked, and its stop still sends the leave
// for that report's client.
TEST_F(HalvoActivityMonitorTest, StopPublishesOfflineEvenWhenNeverStarted) {
  monitor->publish();
  executor.runUntilIdle();
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_FALSE(monitor->isRunning());

  monitor->stop();
  executor.runUntilIdle();
  ASSERT_EQ(leaves().size(), 1u);
  EXPECT_EQ(leaves()[0].clientId, reports()[0].clientId);
}

// Flags survive the stop, and a restart with no session does not clear them, so the lock set
// before the stop still makes the restart report away.
TEST_F(HalvoActivityMonitorTest, FlagsOutliveAStopAndAStart) {
  startMonitor();
  emit(ActivityEvent::screenLocked);
  monitor->stop();
  sources->session = std::nullopt;
  startMonitor();
  EXPECT_TRUE(monitor->policy().locked);
  EXPECT_FALSE(reports().back().active);
  EXPECT_EQ(executor.pendingTimers(), 1u);
}

// Moving the clock to 1000 s first means the repeat is counted from a nonzero uptime. The explicit
// publish at start time is the same activity and is held back; the tick at 1010 s sends the
// repeat.
TEST_F(HalvoActivityMonitorTest, AnUnchangedActivityRepeatsTenSecondsOfUptimeLater) {
  executor.advance(seconds(1000));
  startMonitor();
  monitor->publish();
  executor.advance(milliseconds(9999));
  EXPECT_EQ(reports().size(), 1u);
  executor.advance(milliseconds(1));
  EXPECT_EQ(reports().size(), 2u);
}

// Once the fixture drops its pointer, no timer is left pending and nothing polls.
TEST_F(HalvoActivityMonitorTest, ADestroyedMonitorLeavesNoTickBehind) {
  startMonitor();
  monitor.reset();
  executor.advance(seconds(5));
  EXPECT_EQ(executor.pendingTimers(), 0u);
  EXPECT_EQ(sources->polls, 0);
}

// The quit stops the monitor and then keeps the loop running while the leave goes out: a publish
// meanwhile (a link that finishes, an activation) would report under a new client identifier that
// no leave ever ends. Only a start begins a new stretch.
TEST_F(HalvoActivityMonitorTest, AStoppedMonitorPublishesNothingUntilItStartsAgain) {
  startMonitor();
  const std::string client = reports()[0].clientId;
  monitor->stop();
  executor.runUntilIdle();
  ASSERT_EQ(calls().size(), 2u);

  // Both the explicit publish and 30 s of time send nothing while stopped.
  monitor->publish();
  executor.advance(seconds(30));
  EXPECT_EQ(calls().size(), 2u);

  // The restart opens a new stretch: an active report under a client id different from the one
  // that was left.
  startMonitor();
  ASSERT_EQ(calls().size(), 3u);
  EXPECT_FALSE(calls()[2].leave);
  EXPECT_TRUE(calls()[2].active);
  EXPECT_NE(calls()[2].clientId, client);
}

}  // namespace
}  // namespace halvo::test
