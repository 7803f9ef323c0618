/*
 * Tests the tracker that turns web view navigation reports into token-tagged observer events.
 * expectLoad hands out a token for a URL the app asked for. started matches the reported URL
 * against the remembered requests or else mints a fresh token. Every later event of that
 * navigation carries the same token until a finish, a failure or a web process termination ends
 * it. A watchdog on the manual executor stops a load that has not committed or progressed for
 * sixty seconds, reports a timedOut failure, and swallows the later reports for that load.
 */
#include "platform/navigation_tracker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/manual_executor.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using Kind = NavigationError::Kind;

// Writes every event as one line: "start 3", "fail 3 timedOut The request timed out.", ...
class EventLog final : public WebViewObserver {
 public:
  std::vector<std::string> lines;

  void didStartNavigation(NavigationToken token) override { add("start", token); }
  void didCommitNavigation(NavigationToken token) override { add("commit", token); }
  void didFinishNavigation(NavigationToken token) override { add("finish", token); }
  void didFailNavigation(NavigationToken token, const NavigationError& error) override {
    // The table is indexed by the numeric value of the kind, so its order must match
    // NavigationError::Kind.
    static const char* const kinds[] = {"cancelled", "interruptedByPolicy", "timedOut", "other"};
    add("fail", token, std::string(" ") + kinds[static_cast<int>(error.kind)] + " " + error.message);
  }
  void webProcessDidTerminate(WebProcessTermination) override { lines.emplace_back("terminated"); }

  // Tokens print relative to the first one the test saw, so lines read "start 1".
  std::optional<std::uint64_t> base;

 private:
  void add(const char* what, NavigationToken token, const std::string& rest = "") {
    // The base is set from the first token seen, one below its value, so that token prints as 1.
    // For example, a first token of 41 gives a base of 40, and a later 43 prints as 3.
    if (!base) base = token.value() - 1;
    lines.push_back(std::string(what) + " " + std::to_string(token.value() - *base) + rest);
  }
};

class NavigationTrackerTest : public ::testing::Test {
 protected:
  ManualExecutor executor;
  EventLog log;
  int stops = 0;
  // The stop callback counts each time the tracker asks the view to stop loading, which is how the
  // watchdog tests see a time-out take effect.
  NavigationTracker tracker{executor, log, [this] { ++stops; }};

  // Uses the same base as the log and sets it if no event has set it yet, so a number taken from
  // expectLoad agrees with later log lines.
  std::uint64_t number(NavigationToken token) {
    if (!log.base) log.base = token.value() - 1;
    return token.value() - *log.base;
  }
};

TEST_F(NavigationTrackerTest, LoadsAskedForKeepTheirTokensThroughTheirEvents) {
  const NavigationToken token = tracker.expectLoad("https://a.example/");
  EXPECT_EQ(number(token), 1U);
  tracker.started("https://a.example/");
  EXPECT_EQ(tracker.active(), token);
  tracker.committed();
  tracker.finished();
  EXPECT_EQ(tracker.active(), std::nullopt);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start 1", "commit 1", "finish 1"}));
}

TEST_F(NavigationTrackerTest, LoadsThePageStartsGetTokensOfTheirOwn) {
  const NavigationToken asked = tracker.expectLoad("https://a.example/");
  EXPECT_EQ(number(asked), 1U);
  tracker.started("https://a.example/");
  tracker.finished();
  tracker.started("https://a.example/next");  // a link in the page
  tracker.finished();
  tracker.started("https://a.example/");  // the same URL again, but nobody asked this time
  tracker.finished();
  // Three starts give three tokens, so a requested URL is matched by at most one start.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start 1", "finish 1", "start 2", "finish 2", "start 3", "finish 3"}));
}

TEST_F(NavigationTrackerTest, AFailureEndsItsNavigationAndTheFinishAfterItIsSwallowed) {
  tracker.expectLoad("https://a.example/");
  tracker.started("https://a.example/");
  tracker.failed({Kind::other, "Could not connect"});
  // The first failure ends navigation 1, so the second failure and the finish after it are dropped
  // instead of being reported under token 1.
  tracker.failed({Kind::cancelled, "late report"});
  tracker.finished();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start 1", "fail 1 other Could not connect"}));
  EXPECT_EQ(tracker.active(), std::nullopt);

  // The next navigation is reported in full again.
  tracker.started("https://a.example/again");
  tracker.committed();
  // A failure after commit also ends the navigation, and the finish that follows is dropped in the
  // same way.
  tracker.failed({Kind::interruptedByPolicy, "Frame load interrupted"});
  tracker.finished();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start 1", "fail 1 other Could not connect", "start 2", "commit 2",
                                                 "fail 2 interruptedByPolicy Frame load interrupted"}));
}

TEST_F(NavigationTrackerTest, TheNewestOfSeveralLoadsAskedForIsTheOneThatStarts) {
  // In both cases the second start takes the newest requested token, whether the engine names its
  // URL or reports none.
  const struct {
    const char* name;
    const char* startedUri;  // what the engine reports when the second load starts
  } cases[] = {
      {"reported with its URL", "https://b.example/"},
      {"reported without a URL after replacing the first", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualExecutor loop;
    EventLog events;
    // Each case gets its own executor, log and tracker, so tokens remembered in one case cannot
    // match in the next.
    NavigationTracker fresh(loop, events, [] {});
    const NavigationToken first = fresh.expectLoad("https://a.example/");
    const NavigationToken second = fresh.expectLoad("https://b.example/");
    fresh.started(c.startedUri);
    EXPECT_EQ(fresh.active(), second);
    fresh.finished();
    // The first never started; a later start of its URL is the page's own.
    fresh.started("https://a.example/");
    EXPECT_NE(fresh.active(), first);
    EXPECT_NE(fresh.active(), second);
  }
}

TEST_F(NavigationTrackerTest, OnlyTheNewestLoadsAskedForAreRemembered) {
  const NavigationToken oldest = tracker.expectLoad("https://a.example/0");
  // Together with the first request, this loop makes exactly kExpectedLimit requests, so the next
  // one is the first past the limit and pushes out the oldest.
  for (std::size_t i = 1; i < NavigationTracker::kExpectedLimit; ++i) {
    tracker.expectLoad("https://a.example/" + std::to_string(i));
  }
  // This asks for "/1" a second time, and the start of "/1" below takes this newer token, not the
  // one from the loop.
  const NavigationToken kept = tracker.expectLoad("https://a.example/1");
  tracker.started("https://a.example/0");
  EXPECT_NE(tracker.active(), oldest) << "the oldest of more than the limit was forgotten";
  tracker.started("https://a.example/1");
  EXPECT_EQ(tracker.active(), kept);
}

TEST_F(NavigationTrackerTest, WatchdogStopsALoadWithoutProgressForSixtySeconds) {
  tracker.expectLoad("https://a.example/");
  tracker.started("https://a.example/");
  // This is one millisecond short of the sixty-second limit, so nothing has fired yet.
  executor.advance(59'999ms);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start 1"}));
  EXPECT_EQ(stops, 0);

  // At exactly sixty seconds the stop callback runs and a timedOut failure is reported for token
  // 1.
  executor.advance(1ms);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start 1", "fail 1 timedOut The request timed out."}));

  // What the engine reports for the load it was told to stop belongs to the time-out.
  tracker.failed({Kind::cancelled, "Load cancelled"});
  tracker.finished();
  // Advancing far past another limit shows that the swallowed reports armed no new watchdog.
  executor.advance(120s);
  EXPECT_EQ(log.lines.size(), 2U);
  EXPECT_EQ(stops, 1);
}

TEST_F(NavigationTrackerTest, ProgressAndRedirectsRestartTheWatchdog) {
  tracker.started("https://a.example/");
  // Each progressed or redirected call restarts the full sixty seconds. More than two and a half
  // minutes pass in total, yet the stop comes only one minute after the redirect.
  executor.advance(50s);
  tracker.progressed();
  executor.advance(50s);
  tracker.redirected();
  executor.advance(59'999ms);
  EXPECT_EQ(stops, 0);
  executor.advance(1ms);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(log.lines.back(), "fail 1 timedOut The request timed out.");
}

TEST_F(NavigationTrackerTest, ACommittedPageIsNeverTimedOut) {
  tracker.started("https://a.example/");
  executor.advance(30s);
  // The commit removes the watchdog, and later progress does not restart it, so twenty minutes
  // pass without a stop.
  tracker.committed();
  executor.advance(10min);
  tracker.progressed();
  executor.advance(10min);
  EXPECT_EQ(stops, 0);
  tracker.finished();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start 1", "commit 1", "finish 1"}));
}

TEST_F(NavigationTrackerTest, EndedNavigationsLeaveNoWatchdogBehind) {
  const struct {
    const char* name;
    // Each case ends the navigation a different way. Afterwards no timer may be pending, and two
    // more minutes must not trigger a stop.
    void (*end)(NavigationTracker&);
  } cases[] = {
      {"finished", [](NavigationTracker& t) { t.finished(); }},
      {"failed", [](NavigationTracker& t) { t.failed({Kind::other, "x"}); }},
      {"web process ended", [](NavigationTracker& t) { t.webProcessTerminated(WebProcessTermination::crashed); }},
      {"replaced by another start", [](NavigationTracker& t) {
         // A new start replaces the running navigation, so the old watchdog must go before the new
         // navigation ends with its own finish.
         t.started("https://a.example/other");
         t.finished();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualExecutor loop;
    EventLog events;
    int stopped = 0;
    NavigationTracker fresh(loop, events, [&stopped] { ++stopped; });
    fresh.started("https://a.example/");
    c.end(fresh);
    EXPECT_EQ(loop.pendingTimers(), 0U);
    loop.advance(2min);
    EXPECT_EQ(stopped, 0);
  }
}

TEST_F(NavigationTrackerTest, AnEndedWebProcessEndsTheNavigationWithoutFinishing) {
  tracker.started("https://a.example/");
  // Termination ends the navigation with only the terminated line. The failure, finish and commit
  // after it belong to no navigation and are dropped.
  tracker.webProcessTerminated(WebProcessTermination::crashed);
  tracker.failed({Kind::other, "late"});
  tracker.finished();
  tracker.committed();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start 1", "terminated"}));
  EXPECT_EQ(tracker.active(), std::nullopt);
}

TEST_F(NavigationTrackerTest, AListenerThatLoadsAgainOnATimeOutIsNotStopped) {
  // A "Reconnect" in answer to the time-out must survive the stop of the timed-out load.
  class Reconnects final : public WebViewObserver {
   public:
    // These are filled in after construction, because the tracker needs the observer before it
    // exists.
    NavigationTracker* tracker = nullptr;
    int* stops = nullptr;
    int stopsWhenTold = -1;
    // Records how many stops had happened when the time-out was reported, then asks for a new load
    // from inside the callback.
    void didFailNavigation(NavigationToken, const NavigationError&) override {
      stopsWhenTold = *stops;
      tracker->expectLoad("https://a.example/");
    }
  } reconnects;
  int stopped = 0;
  NavigationTracker fresh(executor, reconnects, [&stopped] { ++stopped; });
  reconnects.tracker = &fresh;
  reconnects.stops = &stopped;
  fresh.started("https://a.example/");
  executor.advance(60s);
  // A value of 1 means the stop was already done when the observer heard of the time-out, so the
  // load it asked for then is not stopped.
  EXPECT_EQ(reconnects.stopsWhenTold, 1) << "the load was stopped before anyone was told";
  EXPECT_EQ(stopped, 1);
}

TEST(NavigationTokens, AreUniqueAcrossTrackers) {
  ManualExecutor executor;
  EventLog one;
  EventLog two;
  NavigationTracker first(executor, one, [] {});
  NavigationTracker second(executor, two, [] {});
  // Two trackers on one executor still hand out different tokens, so token numbering is shared and
  // not kept per tracker.
  const NavigationToken a = first.expectLoad("https://a.example/");
  const NavigationToken b = second.expectLoad("https://a.example/");
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace halvo
