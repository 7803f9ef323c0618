/*
 * Drives HalvoIncomingCalls through the IncomingCallsTest fixture on a manual executor. In that
 * fixture the fake page answers each bootstrap script with answerNext, or holds the script while
 * answerNext is empty, and every show or hide that reaches the panel is recorded as a string. The
 * tests pin down several behaviours: the poll cadence, when a signed-in user is adopted or dropped
 * through stop, how the page's answer is checked call by call, how dismissals expire, and what
 * happens to answers that arrive after a stop, an identity change or the loss of the page.
 * scriptsRun counts the scripts the page was asked to run, so it counts only polls that got past
 * the preconditions.
 */
#include "app/calls/halvo_incoming_calls.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "incoming_calls_fixture.h"

namespace halvo {
namespace {

using nlohmann::json;
using test::IncomingCallsTest;
using Outcome = test::FakeSessionPage::Outcome;
using test::kUser;

// ---- Timing ------------------------------------------------------------------------------

TEST_F(IncomingCallsTest, PollsAtOnceThenEveryThreeSecondsUntilTheTimerIsInvalidated) {
  // The empty list is answered at once, so each poll finishes before the next tick and every tick
  // adds exactly one script.
  answerNext = answer(json::array());
  calls->start();
  executor.runUntilIdle();
  EXPECT_EQ(scriptsRun(), 1u);
  EXPECT_TRUE(calls->hasTimer());

  calls->start();  // already polling: no second timer, no extra poll
  executor.runUntilIdle();
  EXPECT_EQ(scriptsRun(), 1u);

  // 2,999 ms stops just short of the first tick; one more millisecond lands exactly on the
  // three-second interval and runs the second script.
  executor.advance(std::chrono::milliseconds(2'999));
  EXPECT_EQ(scriptsRun(), 1u);
  executor.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(scriptsRun(), 2u);
  // 30,000 ms more, at one tick per 3,000 ms, adds ten scripts: 2 + 10 = 12.
  executor.advance(std::chrono::milliseconds(30'000));
  EXPECT_EQ(scriptsRun(), 12u);

  // Before sleep: the timer goes first, then the account's state.
  calls->invalidateTimer();
  // The timer is invalidated first, as before sleep, so stop has no timer left to keep. Five
  // minutes must then add no script and leave no pending timer.
  calls->stop();
  executor.advance(std::chrono::minutes(5));
  EXPECT_EQ(scriptsRun(), 12u);
  EXPECT_FALSE(calls->hasTimer());
  EXPECT_EQ(executor.pendingTimers(), 0u);

  // After wake.
  calls->start();
  // A start after wake polls at once rather than waiting an interval, so the count reaches 13
  // without advancing the clock.
  executor.runUntilIdle();
  EXPECT_EQ(scriptsRun(), 13u);
}

TEST_F(IncomingCallsTest, AStopAloneLeavesPollingRunningAndTheNextTickAdoptsTheUserAgain) {
  // stop clears the owner but not the timer, so the tick at kPollInterval passes the preconditions
  // again, readopts kUser and shows the same call again.
  answerNext = answer(json::array({aCall()}));
  calls->start();
  executor.runUntilIdle();
  ASSERT_TRUE(calls->current());
  calls->stop();
  EXPECT_FALSE(calls->owner());
  executor.advance(HalvoIncomingCalls::kPollInterval);
  EXPECT_EQ(calls->owner(), kUser);
  EXPECT_TRUE(calls->current());
}

TEST_F(IncomingCallsTest, RunsOneScriptAtATime) {
  // answerNext is empty here, so the page holds the script and the poller stays busy.
  calls->start();
  executor.runUntilIdle();
  ASSERT_EQ(page->pendingCount(), 1u);
  // Nine seconds span three ticks, yet no second script starts while the first is still pending.
  executor.advance(std::chrono::seconds(9));
  EXPECT_EQ(scriptsRun(), 1u);
  EXPECT_TRUE(calls->isBusy());

  // Only once the held script is answered does busy clear, and only then can the next tick run a
  // script.
  page->answerPending(answer(json::array()));
  executor.runUntilIdle();
  EXPECT_FALSE(calls->isBusy());
  executor.advance(HalvoIncomingCalls::kPollInterval);
  EXPECT_EQ(scriptsRun(), 2u);
}

TEST_F(IncomingCallsTest, TheTimerHoldsThePollerWeakly) {
  calls->start();
  executor.runUntilIdle();
  // Resetting the test's only strong reference must free the poller even though a tick was
  // scheduled, so later ticks find nothing to run.
  std::weak_ptr<HalvoIncomingCalls> weak = calls;
  calls.reset();
  EXPECT_TRUE(weak.expired());
  executor.advance(std::chrono::seconds(30));
  EXPECT_EQ(scriptsRun(), 1u);
}

// ---- Preconditions and the owner ---------------------------------------------------------

TEST_F(IncomingCallsTest, RunsTheBootstrapScriptWithTheIdentityAsItsOneArgument) {
  adopt();
  ASSERT_EQ(scriptsRun(), 1u);
  EXPECT_EQ(page->calls[0].body, HalvoIncomingCalls::bootstrapScript());
  // The single argument is an object whose identity member carries kUser's id and workspaceId.
  EXPECT_EQ(page->calls[0].arguments, (json{{"identity", {{"id", "user-1"}, {"workspaceId", "workspace-1"}}}}));
}

TEST_F(IncomingCallsTest, TheFirstPollThatPassesStopsOnceThenAdoptsTheUserAndBeginsTheActivity) {
  answerNext = answer(json::array());
  // On the first adoption the panel gets exactly one hide from the stop that comes before it. The
  // generation becomes 1, and one activity opens with its reason.
  pollNow();
  EXPECT_EQ(panel, (std::vector<std::string>{"hide"}));
  EXPECT_EQ(calls->generation(), 1);
  EXPECT_EQ(calls->owner(), kUser);
  EXPECT_EQ(activity->reasons, (std::vector<std::string>{"Receive incoming Halvo calls"}));
  EXPECT_EQ(*activity->open, 1);

  // A later poll for the same user neither bumps the generation nor opens a second activity.
  pollNow();
  EXPECT_EQ(calls->generation(), 1);
  EXPECT_EQ(activity->reasons.size(), 1u);

  calls->stop();
  // stop closes the activity that adoption opened, bringing the open count back to zero.
  EXPECT_EQ(*activity->open, 0);
}

TEST_F(IncomingCallsTest, ASecondUserIsAdoptedThroughAStopThatClearsTheFirstOnesCallsAndDismissals) {
  // Two calls plus one dismissal give the first user state that the switch to another user must
  // clear.
  answerNext = answer(json::array({aCall("room-1"), aCall("room-2")}));
  pollNow();
  calls->dismiss(*calls->current());
  ASSERT_EQ(calls->dismissed().size(), 1u);

  signedIn = HalvoIdentity{"user-2", "workspace-1"};
  // answerNext is cleared so the new user's script stays pending; what the panel records comes
  // only from the adopting stop.
  answerNext.reset();
  panel.clear();
  pollNow();
  EXPECT_EQ(calls->owner(), signedIn);
  EXPECT_FALSE(calls->current());
  EXPECT_TRUE(calls->dismissed().empty());
  EXPECT_EQ(panel, (std::vector<std::string>{"hide"}));
  // The script run after the switch carries the new user's id.
  EXPECT_EQ(page->calls.back().arguments["identity"]["id"], "user-2");
}

// Each case breaks one precondition: no identity, no page, a loading page, no URL, or a URL whose
// scheme, host or port differs from kOrigin. A subdomain of the origin is refused too.
TEST_F(IncomingCallsTest, AnUnusablePageStopsWhenThereIsStateAndOtherwiseChangesNothing) {
  const struct {
    const char* name;
    std::function<void(IncomingCallsTest&)> spoil;
  } cases[] = {
      {"signed out", [](IncomingCallsTest& t) { t.signedIn.reset(); }},
      {"no page", [](IncomingCallsTest& t) { t.page.reset(); }},
      {"page loading", [](IncomingCallsTest& t) { t.page->loading = true; }},
      {"page without URL", [](IncomingCallsTest& t) { t.page->currentUrl.reset(); }},
      {"plain http", [](IncomingCallsTest& t) { t.page->setUrl("http://chat.example/"); }},
      {"another site", [](IncomingCallsTest& t) { t.page->setUrl("https://elsewhere.example/"); }},
      {"trusted subdomain", [](IncomingCallsTest& t) { t.page->setUrl("https://files.chat.example/"); }},
      {"another port", [](IncomingCallsTest& t) { t.page->setUrl("https://chat.example:8443/"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With state: a user adopted and a call shown.
    makePoller();
    answerNext = answer(json::array({aCall()}));
    pollNow();
    ASSERT_TRUE(calls->current());
    const auto before = scriptsRun();
    panel.clear();
    // page0 keeps the original page alive, so its script count can still be read after spoil
    // resets page.
    auto page0 = page;
    c.spoil(*this);
    // With an owner and a shown call, a failed precondition yields one hide, clears the owner and
    // the activity, and runs no script.
    calls->poll();
    executor.runUntilIdle();
    EXPECT_EQ(panel, (std::vector<std::string>{"hide"}));
    EXPECT_FALSE(calls->owner());
    EXPECT_FALSE(calls->hasActivity());
    EXPECT_EQ(page0->calls.size(), before);

    // Without state: nothing at all.
    panel.clear();
    const int generation = calls->generation();
    // Polling again with nothing left to clear must neither hide nor bump the generation.
    calls->poll();
    executor.runUntilIdle();
    EXPECT_TRUE(panel.empty());
    EXPECT_EQ(calls->generation(), generation);
    EXPECT_EQ(page0->calls.size(), before);
  }
}

TEST_F(IncomingCallsTest, APageOnTheOriginHostInAnotherLetterCaseIsUsed) {
  // The host is compared without regard to letter case, so CHAT.Example matches chat.example from
  // kOrigin.
  page->setUrl("https://CHAT.Example/channels");
  adopt();
  EXPECT_EQ(calls->owner(), kUser);
  EXPECT_EQ(scriptsRun(), 1u);
}

// ---- Answers -----------------------------------------------------------------------------

TEST_F(IncomingCallsTest, OffersTheFirstValidCallAndShowsAgainOnlyWhenTheCallChanges) {
  adopt();
  // Both calls are valid, so the first in list order, room-1, is offered.
  answerNext = answer(json::array({aCall("room-1"), aCall("room-2")}));
  pollNow();
  EXPECT_EQ(panel, (std::vector<std::string>{"show room-1 Ada Byron"}));
  ASSERT_TRUE(calls->current());
  // The avatar path is kept exactly as listed, query string included.
  EXPECT_EQ(calls->current()->callerAvatarPath, "/api/halvo/members/member-1/avatar?v=3");

  // An identical call does not reach the panel a second time.
  pollNow();  // the same call again
  EXPECT_EQ(panel.size(), 1u);

  // A change to the caller name alone counts as a different call and is shown again.
  json renamed = aCall("room-1");
  renamed["callerName"] = "Ada King";
  answerNext = answer(json::array({renamed}));
  pollNow();
  EXPECT_EQ(panel.back(), "show room-1 Ada King");

  // An empty list hides the panel and clears the current call.
  answerNext = answer(json::array());
  pollNow();
  EXPECT_EQ(panel.back(), "hide");
  EXPECT_FALSE(calls->current());
}

TEST_F(IncomingCallsTest, AnUnusableAnswerDropsTheCurrentCallAndHidesThePanel) {
  // Nine valid calls in one list make the whole answer unusable, not just the extra entries.
  const auto nine = [this]() {
    json list = json::array();
    for (int i = 0; i < 9; ++i) list.push_back(aCall("room-" + std::to_string(i)));
    return list;
  };
  const struct {
    const char* name;
    std::function<Outcome(IncomingCallsTest&)> outcome;
  } cases[] = {
      {"the script failed", [](IncomingCallsTest&) { return Outcome::failure("TypeError: Load failed"); }},
      {"null", [](IncomingCallsTest&) { return Outcome::value(nullptr); }},
      {"an array", [](IncomingCallsTest&) { return Outcome::value(json::array()); }},
      {"no account", [](IncomingCallsTest& t) { return Outcome::value(json{{"calls", json::array({t.aCall()})}}); }},
      {"another user's account",
       [](IncomingCallsTest& t) {
         return Outcome::value(json{{"account", {{"id", "user-2"}, {"workspaceId", "workspace-1"}}},
                                    {"calls", json::array({t.aCall()})}});
       }},
      {"another workspace's account",
       [](IncomingCallsTest& t) {
         return Outcome::value(json{{"account", {{"id", "user-1"}, {"workspaceId", "workspace-2"}}},
                                    {"calls", json::array({t.aCall()})}});
       }},
      {"an account with a member that is not a string",
       [](IncomingCallsTest& t) {
         // A valid account that has one extra member which is not a string is enough to reject the
         // whole answer.
         json account = kUser.toJson();
         account["role"] = 1;
         return Outcome::value(json{{"account", account}, {"calls", json::array({t.aCall()})}});
       }},
      {"no calls", [](IncomingCallsTest&) { return Outcome::value(json{{"account", kUser.toJson()}}); }},
      {"calls not a list", [](IncomingCallsTest& t) { return answer(t.aCall()); }},
      {"a call that is not an object", [](IncomingCallsTest& t) { return answer(json::array({t.aCall(), "room-2"})); }},
      {"nine calls", [nine](IncomingCallsTest&) { return answer(nine()); }},
  };
  // In every case a bad answer drops the shown call with a single hide but keeps the owner, unlike
  // a failed precondition.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with room-0 shown, so the hide it checks comes from the bad answer alone.
    answerNext = answer(json::array({aCall("room-0")}));
    pollNow();
    ASSERT_TRUE(calls->current());
    panel.clear();
    answerNext = c.outcome(*this);
    pollNow();
    EXPECT_FALSE(calls->current());
    EXPECT_EQ(panel, (std::vector<std::string>{"hide"}));
    EXPECT_EQ(calls->owner(), kUser);
  }
}

TEST_F(IncomingCallsTest, AMalformedCallIsSkippedAndTheNextValidOneIsOffered) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case spoils one field of the first call, and room-good must still be offered, so a bad
  // entry is skipped rather than sinking the list. A room id of 2,049 bytes, a name of 121
  // characters, a ring of 59,999 ms, a ring ending exactly now and a start 1 ms after now each
  // disqualify a call. aCall's own ring, started 1,000 ms ago and lasting 60,000 ms, passes.
  const struct {
    const char* name;
    std::function<void(json&, double now)> spoil;
  } cases[] = {
      {"room missing", [](json& c, double) { c.erase("roomId"); }},
      {"room a number", [](json& c, double) { c["roomId"] = 7; }},
      {"room empty", [](json& c, double) { c["roomId"] = ""; }},
      {"room of 2,049 bytes", [](json& c, double) { c["roomId"] = std::string(2049, 'r'); }},
      {"channel missing", [](json& c, double) { c.erase("channelId"); }},
      {"channel null", [](json& c, double) { c["channelId"] = nullptr; }},
      {"name a number", [](json& c, double) { c["callerName"] = 42; }},
      {"name empty", [](json& c, double) { c["callerName"] = ""; }},
      {"name of 121 characters", [](json& c, double) { c["callerName"] = std::string(121, 'n'); }},
      {"start a string", [](json& c, double) { c["startedAt"] = "1800000000000"; }},
      {"start missing", [](json& c, double) { c.erase("startedAt"); }},
      {"start NaN", [nan](json& c, double) { c["startedAt"] = nan; c["expiresAt"] = nan; }},
      {"end a Boolean", [](json& c, double) { c["expiresAt"] = true; }},
      {"ring not a minute long",
       [](json& c, double) { c["expiresAt"] = c["startedAt"].get<double>() + 59'999; }},
      {"ring ended now", [](json& c, double now) { c["startedAt"] = now - 60'000; c["expiresAt"] = now; }},
      {"starts after the native clock's now",
       [](json& c, double now) { c["startedAt"] = now + 1; c["expiresAt"] = now + 60'001; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json bad = aCall("room-bad");
    // now() reads the manual executor's clock, which these cases use to place a ring's bounds
    // exactly on now.
    c.spoil(bad, now());
    answerNext = answer(json::array({bad, aCall("room-good")}));
    pollNow();
    ASSERT_TRUE(calls->current());
    EXPECT_EQ(calls->current()->roomId, "room-good");
  }
}

TEST_F(IncomingCallsTest, NamesAndPicturePathsAreTakenAsTheyAreWhenValid) {
  // Valid text is not altered: markup stays text and a name ending in U+FFFD is accepted. A path
  // that is missing or not a string leaves callerAvatarPath empty while the call is still offered.
  const struct {
    const char* name;
    std::string callerName;
    std::optional<json> avatarPath;  // none: no such member
    std::optional<std::string> expectedPath;
  } cases[] = {
      {"markup stays text", "<b>x</b> &amp;", "/api/halvo/members/m/avatar?v=1", "/api/halvo/members/m/avatar?v=1"},
      // A page that cuts a name inside a surrogate pair hands over a lone surrogate, which the
      // page's JSON reader turns into U+FFFD.
      {"a name cut inside a surrogate pair", "Ada \xEF\xBF\xBD", nullptr, std::nullopt},
      {"a path that is not a string", "Ada", 12, std::nullopt},
      {"no path", "Ada", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own room, so its call never equals the one shown by the case before.
    json call = aCall(std::string("room-") + c.name);
    call["callerName"] = c.callerName;
    // A present json value is written as the member, json null included; an empty optional erases
    // it.
    if (c.avatarPath) {
      call["callerAvatarPath"] = *c.avatarPath;
    } else {
      call.erase("callerAvatarPath");
    }
    answerNext = answer(json::array({call}));
    pollNow();
    ASSERT_TRUE(calls->current());
    EXPECT_EQ(calls->current()->callerName, c.callerName);
    EXPECT_EQ(calls->current()->callerAvatarPath, c.expectedPath);
  }
}

TEST_F(IncomingCallsTest, ACallThatStopsRingingIsHiddenAtTheNextPoll) {
  answerNext = answer(json::array({aCall()}));
  pollNow();
  ASSERT_TRUE(calls->current());
  panel.clear();
  answerNext.reset();  // the page takes its time with the next answer
  // aCall's ring ends 59,000 ms after now, so advancing 59,000 ms puts the clock on its end. The
  // next poll hides the call before any answer arrives, since the script stays pending.
  executor.advance(std::chrono::milliseconds(59'000));
  calls->poll();
  EXPECT_FALSE(calls->current());
  EXPECT_EQ(panel, (std::vector<std::string>{"hide"}));
}

// ---- Dismissals ----------------------------------------------------------------------------

TEST_F(IncomingCallsTest, ADismissedCallIsNotOfferedAgainUntilItsRingEnds) {
  const json first = aCall("room-1");
  const json second = aCall("room-2");
  answerNext = answer(json::array({first, second}));
  pollNow();
  const HalvoIncomingCall shown = *calls->current();
  panel.clear();

  calls->dismiss(shown);
  EXPECT_EQ(panel, (std::vector<std::string>{"hide"}));
  // The dismissal is recorded under the call's id together with its expiresAt, which decides when
  // the entry may be pruned.
  EXPECT_EQ(calls->dismissed().at(shown.id()), shown.expiresAt);

  // The page still lists it first: the next call is offered instead, and the dismissed one never
  // comes back while it rings.
  pollNow();
  ASSERT_TRUE(calls->current());
  EXPECT_EQ(calls->current()->roomId, "room-2");
  calls->dismiss(*calls->current());
  // Both rings end 59,000 ms after the start. Nineteen intervals of 3,000 ms reach only 57,000 ms,
  // so neither call is offered and both entries stay.
  for (int i = 0; i < 19; ++i) {
    executor.advance(HalvoIncomingCalls::kPollInterval);
    pollNow();
    EXPECT_FALSE(calls->current()) << i;
  }
  EXPECT_EQ(calls->dismissed().size(), 2u);

  // Past the end of the rings the entries are pruned at the next poll.
  executor.advance(HalvoIncomingCalls::kPollInterval);
  pollNow();
  EXPECT_TRUE(calls->dismissed().empty());
}

TEST_F(IncomingCallsTest, DismissingACallThatIsNotCurrentDoesNothing) {
  answerNext = answer(json::array({aCall("room-1")}));
  pollNow();
  panel.clear();
  HalvoIncomingCall other = *calls->current();
  // A copy that differs only in caller name is not the current call, so dismiss leaves everything
  // as it was.
  other.callerName = "Someone else";
  calls->dismiss(other);
  EXPECT_TRUE(calls->current());
  EXPECT_TRUE(calls->dismissed().empty());
  EXPECT_TRUE(panel.empty());
}

TEST_F(IncomingCallsTest, AfterAStopADismissedCallIsOfferedAgain) {
  answerNext = answer(json::array({aCall("room-1")}));
  pollNow();
  calls->dismiss(*calls->current());
  // stop clears the dismissals along with the rest of the user's state, so the next poll readopts
  // the user and offers room-1 again.
  calls->stop();
  pollNow();
  ASSERT_TRUE(calls->current());
  EXPECT_EQ(calls->current()->roomId, "room-1");
}

// ---- Late answers ---------------------------------------------------------------------------

TEST_F(IncomingCallsTest, AnAnswerThatArrivesAfterAStopIsDropped) {
  adopt();
  answerNext.reset();
  calls->poll();
  executor.runUntilIdle();
  ASSERT_EQ(page->pendingCount(), 1u);
  // stop clears busy while the first script is still pending, so its answer belongs to a stopped
  // generation.
  calls->stop();
  EXPECT_FALSE(calls->isBusy());

  // A new poll may start a second script meanwhile.
  calls->poll();
  executor.runUntilIdle();
  EXPECT_EQ(page->pendingCount(), 2u);

  // The answer for the stopped script is dropped without showing anything, and the poller stays
  // busy with the newer script.
  page->answerPending(answer(json::array({aCall("late")})));
  executor.runUntilIdle();
  EXPECT_FALSE(calls->current());
  EXPECT_TRUE(calls->isBusy());
  page->answerPending(answer(json::array({aCall("fresh")})));
  executor.runUntilIdle();
  ASSERT_TRUE(calls->current());
  EXPECT_EQ(calls->current()->roomId, "fresh");
}

TEST_F(IncomingCallsTest, AnAnswerForAChangedIdentityOrPageStops) {
  const struct {
    const char* name;
    std::function<void(IncomingCallsTest&)> change;
  } cases[] = {
      {"signed out", [](IncomingCallsTest& t) { t.signedIn.reset(); }},
      {"another user", [](IncomingCallsTest& t) { t.signedIn = HalvoIdentity{"user-2", "workspace-1"}; }},
      {"page loading", [](IncomingCallsTest& t) { t.page->loading = true; }},
      {"page on another site", [](IncomingCallsTest& t) { t.page->setUrl("https://elsewhere.example/"); }},
  };
  // Each change happens while the script is pending. When its answer lands, the changed identity
  // or page makes the poller stop with one hide instead of showing the call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makePoller();
    adopt();
    answerNext.reset();
    calls->poll();
    executor.runUntilIdle();
    // held keeps a handle on the page that ran the script, so the answer can be delivered after
    // the change.
    auto held = page;
    c.change(*this);
    held->answerPending(answer(json::array({aCall()})));
    executor.runUntilIdle();
    EXPECT_FALSE(calls->current());
    EXPECT_FALSE(calls->owner());
    EXPECT_EQ(panel, (std::vector<std::string>{"hide"}));
  }
}

TEST_F(IncomingCallsTest, APageThatGoesAwayDuringTheScriptStops) {
  answerNext = answer(json::array({aCall()}));
  pollNow();
  answerNext.reset();
  calls->poll();
  executor.runUntilIdle();
  ASSERT_EQ(page->pendingCount(), 1u);
  panel.clear();
  // Releasing the page with its script pending must clear busy, stop, and hide the call that was
  // shown.
  page.reset();
  executor.runUntilIdle();
  EXPECT_FALSE(calls->isBusy());
  EXPECT_FALSE(calls->owner());
  EXPECT_FALSE(calls->current());
  EXPECT_EQ(panel, (std::vector<std::string>{"hide"}));
}

TEST_F(IncomingCallsTest, AScriptWhosePageGoesAwayWithoutAWordDoesNotBlockLaterPolls) {
  adopt();
  answerNext.reset();
  calls->poll();
  executor.runUntilIdle();
  ASSERT_TRUE(calls->isBusy());
  // abandonPending ends the script without any answer; busy must still clear, or every later poll
  // would be blocked.
  page->abandonPending();
  executor.runUntilIdle();
  EXPECT_FALSE(calls->isBusy());

  answerNext = answer(json::array({aCall()}));
  pollNow();
  EXPECT_TRUE(calls->current());
}

// The quit keeps the loop running for a while after it: nothing may look for calls again then,
// whatever asks (a link that finishes, an activation, a remote notification, a wake).
TEST_F(IncomingCallsTest, TerminatingHidesTheCallAndNothingPollsAgain) {
  answerNext = answer(json::array({aCall()}));
  calls->start();
  executor.runUntilIdle();
  ASSERT_TRUE(calls->current());
  panel.clear();

  // terminate hides the call and drops the timer and the activity at once. After that, start and
  // poll must run no script, take no owner and schedule no timer, however long the loop keeps
  // running.
  calls->terminate();
  EXPECT_TRUE(calls->isTerminated());
  EXPECT_EQ(panel, std::vector<std::string>{"hide"});
  EXPECT_FALSE(calls->hasTimer());
  EXPECT_FALSE(calls->hasActivity());

  calls->start();
  calls->poll();
  executor.advance(std::chrono::minutes(1));
  EXPECT_EQ(scriptsRun(), 1u);
  EXPECT_FALSE(calls->hasTimer());
  EXPECT_FALSE(calls->owner());
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

}  // namespace
}  // namespace halvo
