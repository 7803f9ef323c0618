/*
 * Tests the presence publisher: each `publish` takes an activity and an uptime in seconds and may
 * send the presence script to the page with the identity, a client id, an active flag and a leave
 * flag. A stretch starts with a new lower-case UUID client and ends with a leave on offline, on a
 * change or loss of the signed-in identity, or on `reset`. Only one report is in flight at a time,
 * unchanged activity repeats at most every 10 s, and answers belonging to a dropped report change
 * nothing. Tests resolve pending page calls with `answerReport`, so the order of publish, drain
 * and answer is part of each check.
 */
#include "app/presence/halvo_presence_publisher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripts/halvo_app_logic_scripts.h"
#include "unit/app/presence/presence_fixture.h"

namespace halvo::test {
namespace {

class HalvoPresencePublisherTest : public PresenceFixture {
 protected:
  // In the fixture's starting state the signed-in identity is kAlice, and the shown page is
  // settled on the origin, as the first-report test shows.
  std::shared_ptr<HalvoPresencePublisher> publisher = makePublisher();
};

TEST_F(HalvoPresencePublisherTest, ActivitiesHaveTheirWireNames) {
  // These strings are the activity names used on the wire.
  EXPECT_EQ(HalvoPresencePublisher::rawValue(Activity::active), "active");
  EXPECT_EQ(HalvoPresencePublisher::rawValue(Activity::away), "away");
  EXPECT_EQ(HalvoPresencePublisher::rawValue(Activity::offline), "offline");
}

TEST_F(HalvoPresencePublisherTest, TheFirstReportRunsThePresenceScriptWithANewLowerCaseClient) {
  // This fixture sets no automatic answer, so the report stays pending and the publisher remains
  // busy afterwards.
  publisher->publish(Activity::active, 5.0);
  executor.runUntilIdle();

  ASSERT_EQ(page->calls.size(), 1u);
  EXPECT_EQ(page->calls[0].body, scripts::presence);
  const std::string client = page->calls[0].arguments.at("clientId").get<std::string>();
  EXPECT_TRUE(isLowerCaseUuid(client)) << client;
  EXPECT_EQ(page->calls[0].arguments,
            (nlohmann::json{{"identity", {{"id", "user-a"}, {"workspaceId", "workspace-1"}}},
                            {"clientId", client},
                            {"active", true},
                            {"leave", false}}));
  EXPECT_EQ(publisher->client(), client);
  EXPECT_EQ(publisher->owner(), kAlice);
  EXPECT_TRUE(publisher->isBusy());
}

TEST_F(HalvoPresencePublisherTest, AwayIsReportedAsNotActive) {
  // Away is sent as a report with active false, not as a leave.
  publisher->publish(Activity::away, 0);
  executor.runUntilIdle();
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_FALSE(reports()[0].active);
}

// An unchanged activity goes out at most once per ten seconds of uptime, counted from the start
// of the last attempt, whether that attempt succeeded or failed; a changed one goes out at once.
TEST_F(HalvoPresencePublisherTest, RepeatsFollowTheTenSecondRule) {
  struct Case {
    const char* name;
    bool firstSucceeds;
    Activity second;
    double secondAt;
    bool sent;
  };
  // The first attempt happens at 100 s. A gap of exactly 10.0 s already allows a repeat (110.0 is
  // sent, 109.9 is not), and a failed first attempt starts the 10 s window just as a success does.
  const std::vector<Case> cases = {
      {"same activity 9.9 s later", true, Activity::active, 109.9, false},
      {"same activity 10.0 s later", true, Activity::active, 110.0, true},
      {"same activity at the same time", true, Activity::active, 100.0, false},
      {"changed activity at once", true, Activity::away, 100.5, true},
      {"same activity 9.9 s after a failure", false, Activity::active, 109.9, false},
      {"same activity 10.0 s after a failure", false, Activity::active, 110.0, true},
      {"changed activity at once after a failure", false, Activity::away, 100.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    page->calls.clear();
    auto fresh = makePublisher();
    fresh->publish(Activity::active, 100.0);
    executor.runUntilIdle();
    // The first report is answered before the second publish, so the in-flight rule cannot hide
    // the repeat rule being tested.
    answerReport(c.firstSucceeds ? Outcome::value({{"ok", true}}) : Outcome::value({{"ok", false}}));
    ASSERT_FALSE(fresh->isBusy());

    fresh->publish(c.second, c.secondAt);
    executor.runUntilIdle();
    ASSERT_EQ(reports().size(), c.sent ? 2u : 1u);
    if (c.sent) {
      EXPECT_EQ(reports()[1].active, c.second == Activity::active);
      EXPECT_EQ(reports()[1].clientId, reports()[0].clientId);
    }
    // Answers whatever the second publish left pending, so nothing carries over into the next
    // case.
    answerReport(Outcome::value({{"ok", true}}));
  }
}

TEST_F(HalvoPresencePublisherTest, AnUnchangedActivityFedEverySecondIsSentEveryTenSeconds) {
  answerReports = Outcome::value({{"ok", true}});
  std::vector<double> sentAt;
  // Starting at 1000 s uptime, one publish per second sends at offsets 0, 10 and 20 only.
  for (int second = 0; second <= 25; ++second) {
    const std::size_t before = page->calls.size();
    publisher->publish(Activity::active, 1000.0 + second);
    executor.runUntilIdle();
    if (page->calls.size() > before) sentAt.push_back(second);
  }
  EXPECT_EQ(sentAt, (std::vector<double>{0, 10, 20}));
}

// What counts as a successful report: only an object whose "ok" is the Boolean true. A change of
// activity made while the report is in flight goes out as soon as it succeeds, and waits for the
// next call when it fails.
TEST_F(HalvoPresencePublisherTest, AChangeWhileInFlightFollowsASuccessAndWaitsAfterAFailure) {
  struct Case {
    const char* name;
    Outcome answer;
    bool success;
  };
  const std::vector<Case> cases = {
      {"ok true", Outcome::value({{"ok", true}}), true},
      {"ok true among other keys", Outcome::value({{"ok", true}, {"status", 204}}), true},
      {"ok false", Outcome::value({{"ok", false}}), false},
      {"ok as a string", Outcome::value({{"ok", "true"}}), false},
      {"ok as a number", Outcome::value({{"ok", 1}}), false},
      {"no ok", Outcome::value(nlohmann::json::object()), false},
      {"null", Outcome::value(nullptr), false},
      {"an array", Outcome::value(nlohmann::json::array({true})), false},
      {"a Boolean", Outcome::value(true), false},
      {"a failed page function", Outcome::failure("TypeError: Failed to fetch"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    page->calls.clear();
    auto fresh = makePublisher();
    // Away is in flight when active is asked for at 51 s, so the change is only remembered.
    fresh->publish(Activity::away, 50.0);
    executor.runUntilIdle();
    fresh->publish(Activity::active, 51.0);
    executor.runUntilIdle();
    ASSERT_EQ(reports().size(), 1u) << "nothing more while a report is in flight";

    answerReport(c.answer);
    // After a success the remembered change goes out at once and the publisher is busy again.
    // After any other answer it is dropped until the next call, which sends it at 52 s because the
    // activity differs from the last attempt.
    if (c.success) {
      ASSERT_EQ(reports().size(), 2u);
      EXPECT_TRUE(reports()[1].active);
      EXPECT_TRUE(fresh->isBusy());
      answerReport(Outcome::value({{"ok", true}}));
    } else {
      EXPECT_FALSE(fresh->isBusy());
      EXPECT_EQ(reports().size(), 1u);
      fresh->publish(Activity::active, 52.0);
      executor.runUntilIdle();
      ASSERT_EQ(reports().size(), 2u) << "the next call sends the change";
      EXPECT_TRUE(reports()[1].active);
      answerReport(Outcome::value({{"ok", true}}));
    }
  }
}

TEST_F(HalvoPresencePublisherTest, ASuccessForTheActivityStillWantedSendsNothingMore) {
  publisher->publish(Activity::active, 1.0);
  executor.runUntilIdle();
  // Without draining, this only records active as wanted; the success for the same activity leaves
  // nothing to send.
  publisher->publish(Activity::active, 2.0);
  answerReport(Outcome::value({{"ok", true}}));
  EXPECT_EQ(page->calls.size(), 1u);
}

TEST_F(HalvoPresencePublisherTest, OfflineLeavesAtOnceEvenInFlightAndDropsThatReportsAnswer) {
  publisher->publish(Activity::away, 10.0);
  executor.runUntilIdle();
  const std::string first = *publisher->client();
  ASSERT_TRUE(publisher->isBusy());

  // Offline does not wait for the report in flight: it sends the leave at once, clears busy and
  // the client, and keeps the owner.
  publisher->publish(Activity::offline, 11.0);
  executor.runUntilIdle();
  ASSERT_EQ(leaves().size(), 1u);
  EXPECT_EQ(leaves()[0].clientId, first);
  EXPECT_EQ(leaves()[0].identity, kAlice);
  EXPECT_FALSE(leaves()[0].active);
  EXPECT_FALSE(publisher->isBusy());
  EXPECT_FALSE(publisher->client().has_value());
  EXPECT_EQ(publisher->owner(), kAlice);

  // The next report starts a new stretch at once, and the old report's late success changes
  // nothing: it neither clears the new report's flight nor sends anything of its own.
  publisher->publish(Activity::active, 12.0);
  executor.runUntilIdle();
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_NE(reports()[1].clientId, first);
  EXPECT_TRUE(isLowerCaseUuid(reports()[1].clientId));

  // This late answer belongs to the report that was dropped, so it neither clears the new report's
  // flight nor lets the away below be sent.
  answerReport(Outcome::value({{"ok", true}}));  // the first report's answer
  EXPECT_TRUE(publisher->isBusy());
  publisher->publish(Activity::away, 12.5);
  executor.runUntilIdle();
  EXPECT_EQ(reports().size(), 2u) << "the new report is still in flight";
}

// The program waits for leaves still in flight before it ends: a leave counts from the moment it
// is sent until its page function ends, whichever way it ends.
TEST_F(HalvoPresencePublisherTest, ALeaveIsInFlightFromItsSendingUntilItsPageFunctionEnds) {
  const struct {
    const char* name;
    Outcome outcome;
  } endings[] = {
      {"answered", Outcome::value({{"ok", true}})},
      {"refused", Outcome::value({{"ok", false}})},
      {"failed", Outcome::failure("The page navigated away before the script finished.")},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    page->abandonPending();
    answerReports = Outcome::value({{"ok", true}});
    // Reports are answered automatically, while leaves stay pending until `answerPending`, so a
    // leave can be observed in flight.
    page->responder = [this](const FakeSessionPage::Call& call) -> std::optional<Outcome> {
      if (call.arguments.value("leave", false)) return std::nullopt;
      return answerReports;
    };
    auto leaving = makePublisher();
    leaving->publish(Activity::active, 1.0);
    executor.runUntilIdle();
    EXPECT_EQ(leaving->leavesInFlight(), 0u);

    // Counted at once, before the posted page function has even started.
    leaving->publish(Activity::offline, 2.0);
    EXPECT_EQ(leaving->leavesInFlight(), 1u);
    executor.runUntilIdle();
    EXPECT_EQ(leaving->leavesInFlight(), 1u);
    ASSERT_EQ(page->pendingCount(), 1u);

    // The count returns to zero whether the page function answers, refuses or fails.
    page->answerPending(ending.outcome);
    executor.runUntilIdle();
    EXPECT_EQ(leaving->leavesInFlight(), 0u);
  }
}

TEST_F(HalvoPresencePublisherTest, OfflineWithoutAStretchSendsNothing) {
  // No stretch means no client to leave, yet the call still records kAlice as owner.
  publisher->publish(Activity::offline, 1.0);
  executor.runUntilIdle();
  EXPECT_TRUE(page->calls.empty());
  EXPECT_EQ(publisher->owner(), kAlice);
}

// A single publish after the identity changes sends two calls in order: a leave under the old
// identity and client, then a report under the new identity with a new client.
TEST_F(HalvoPresencePublisherTest, AnIdentityChangeLeavesForThePreviousIdentityThenStartsAnew) {
  answerReports = Outcome::value({{"ok", true}});
  publisher->publish(Activity::active, 1.0);
  executor.runUntilIdle();
  const std::string aliceClient = *publisher->client();

  signedIn = kBob;
  publisher->publish(Activity::active, 2.0);
  executor.runUntilIdle();

  const auto all = calls();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[1].leave);
  EXPECT_EQ(all[1].identity, kAlice);
  EXPECT_EQ(all[1].clientId, aliceClient);
  EXPECT_FALSE(all[2].leave);
  EXPECT_EQ(all[2].identity, kBob);
  EXPECT_NE(all[2].clientId, aliceClient);
  EXPECT_EQ(publisher->owner(), kBob);
}

TEST_F(HalvoPresencePublisherTest, AnIdentityInAnotherWorkspaceIsAnotherIdentity) {
  answerReports = Outcome::value({{"ok", true}});
  publisher->publish(Activity::active, 1.0);
  executor.runUntilIdle();
  // Same user id but a different workspace id counts as a different identity, so the old stretch
  // is left.
  signedIn = HalvoIdentity{"user-a", "workspace-2"};
  publisher->publish(Activity::active, 2.0);
  executor.runUntilIdle();
  ASSERT_EQ(leaves().size(), 1u);
  EXPECT_EQ(leaves()[0].identity, kAlice);
  EXPECT_EQ(reports().back().identity, *signedIn);
}

TEST_F(HalvoPresencePublisherTest, ASuccessForAnIdentityNoLongerSignedInSendsNoChange) {
  publisher->publish(Activity::away, 1.0);
  executor.runUntilIdle();
  publisher->publish(Activity::active, 2.0);
  // The success arrives after sign-out, so the remembered change to active is never sent.
  signedIn.reset();
  answerReport(Outcome::value({{"ok", true}}));
  EXPECT_EQ(reports().size(), 1u);
}

// Only the main web view, settled on the current web origin's own host, may carry a report; with
// any other page nothing is sent and no attempt is recorded, so a good page gets the report at once.
TEST_F(HalvoPresencePublisherTest, NothingIsSentOrRecordedWithoutASuitablePage) {
  struct Case {
    const char* name;
    std::optional<std::string> url;
    bool loading;
    bool noPage;
  };
  // Each case is a page that may not carry a report: no page, still loading, no URL, plain http,
  // another host, another port, a subdomain, or user information in the URL.
  const std::vector<Case> cases = {
      {"no page", kOrigin + "/", false, true},
      {"loading", kOrigin + "/", true, false},
      {"no URL", std::nullopt, false, false},
      {"plain http", "http://dev.halvo.example/", false, false},
      {"another origin", "https://elsewhere.example/", false, false},
      {"another port", "https://dev.halvo.example:8443/", false, false},
      {"a subdomain of the origin", "https://files.dev.halvo.example/", false, false},
      {"user information", "https://someone@dev.halvo.example/", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    page->calls.clear();
    page->currentUrl = c.url ? Url::parse(*c.url) : std::nullopt;
    page->loading = c.loading;
    pageShown = c.noPage ? nullptr : page;
    auto fresh = makePublisher();
    fresh->publish(Activity::active, 20.0);
    executor.runUntilIdle();
    // A refused page sends nothing, creates no client and records no attempt.
    EXPECT_TRUE(page->calls.empty());
    EXPECT_FALSE(fresh->isBusy());
    EXPECT_FALSE(fresh->client().has_value());

    page->setUrl(kOrigin + "/messages");
    page->loading = false;
    pageShown = page;
    // The same activity at the same 20 s is sent at once, which shows the refused try did not
    // start a repeat window.
    fresh->publish(Activity::active, 20.0);
    executor.runUntilIdle();
    EXPECT_EQ(reports().size(), 1u);
    answerReport(Outcome::value({{"ok", true}}));
  }
}

TEST_F(HalvoPresencePublisherTest, TheOriginsHostMatchesInAnyLetterCase) {
  // The host is compared without regard to letter case.
  page->setUrl("https://DEV.Halvo.Example/messages");
  publisher->publish(Activity::active, 1.0);
  executor.runUntilIdle();
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(HalvoPresencePublisherTest, ALeaveWithoutASuitablePageIsSkippedButTheStretchStillEnds) {
  publisher->publish(Activity::active, 1.0);
  executor.runUntilIdle();
  // The loading page blocks the leave, but offline still clears the client, so the next report
  // opens a new stretch.
  page->loading = true;
  publisher->publish(Activity::offline, 2.0);
  executor.runUntilIdle();
  EXPECT_TRUE(leaves().empty());
  EXPECT_FALSE(publisher->client().has_value());
}

TEST_F(HalvoPresencePublisherTest, NobodySignedInAndNoOwnerDoesNothing) {
  // With nobody signed in and no previous owner, neither a report nor a leave is possible.
  signedIn.reset();
  publisher->publish(Activity::active, 1.0);
  publisher->publish(Activity::offline, 2.0);
  executor.runUntilIdle();
  EXPECT_TRUE(page->calls.empty());
  EXPECT_FALSE(publisher->owner().has_value());
}

TEST_F(HalvoPresencePublisherTest, AfterASignOutTheNextCallLeavesWithTheStretchsClient) {
  answerReports = Outcome::value({{"ok", true}});
  publisher->publish(Activity::active, 1.0);
  executor.runUntilIdle();
  const std::string client = *publisher->client();

  // The next publish after sign-out sends a leave for the previous owner with the stretch's
  // client, then clears both owner and client; later calls send nothing.
  signedIn.reset();
  publisher->publish(Activity::active, 2.0);
  executor.runUntilIdle();
  ASSERT_EQ(leaves().size(), 1u);
  EXPECT_EQ(leaves()[0].identity, kAlice);
  EXPECT_EQ(leaves()[0].clientId, client);
  EXPECT_FALSE(publisher->owner().has_value());
  EXPECT_FALSE(publisher->client().has_value());

  publisher->publish(Activity::active, 3.0);
  executor.runUntilIdle();
  EXPECT_EQ(calls().size(), 2u) << "a second call while signed out sends nothing";
}

TEST_F(HalvoPresencePublisherTest, ResetLeavesAndForgetsEverythingItSent) {
  publisher->publish(Activity::active, 100.0);
  executor.runUntilIdle();
  answerReport(Outcome::value({{"ok", true}}));
  const std::string first = *publisher->client();
  const auto generation = publisher->generation();

  // Reset sends a leave, clears owner and client, and raises the generation. It also forgets the
  // last attempt, so a publish 1 s later is not held back.
  publisher->reset();
  executor.runUntilIdle();
  ASSERT_EQ(leaves().size(), 1u);
  EXPECT_EQ(leaves()[0].clientId, first);
  EXPECT_FALSE(publisher->owner().has_value());
  EXPECT_FALSE(publisher->client().has_value());
  EXPECT_GT(publisher->generation(), generation);

  // The same activity one second later is not throttled: the last attempt was forgotten.
  publisher->publish(Activity::active, 101.0);
  executor.runUntilIdle();
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_NE(reports()[1].clientId, first);
}

TEST_F(HalvoPresencePublisherTest, ResetDropsTheAnswerOfTheReportInFlight) {
  publisher->publish(Activity::away, 1.0);
  executor.runUntilIdle();
  publisher->reset();
  publisher->publish(Activity::active, 2.0);
  executor.runUntilIdle();
  ASSERT_EQ(reports().size(), 2u);

  // After the reset this answer belongs to a dropped report, so the new stretch's report stays in
  // flight.
  answerReport(Outcome::value({{"ok", true}}));  // the first report's answer
  EXPECT_TRUE(publisher->isBusy()) << "the report of the new stretch is still in flight";
}

TEST_F(HalvoPresencePublisherTest, ResetWithoutAClientSendsNoLeave) {
  // With no client there is no stretch to leave.
  publisher->reset();
  executor.runUntilIdle();
  EXPECT_TRUE(page->calls.empty());
}

TEST_F(HalvoPresencePublisherTest, AnAnswerAfterThePublisherIsGoneIsHarmless) {
  publisher->publish(Activity::active, 1.0);
  executor.runUntilIdle();
  // Answering a report after its publisher is destroyed leads to no further page calls.
  publisher.reset();
  answerReport(Outcome::value({{"ok", true}}));
  EXPECT_EQ(page->calls.size(), 1u);
}

}  // namespace
}  // namespace halvo::test
