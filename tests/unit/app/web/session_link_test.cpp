/*
 * Tests SessionLink, which keeps the native session owner from NativeApiFixture in step with the
 * web page's sign-in by running the session_link script on the attached page and adopting its
 * answer. A link starts after a finished load, on a 30 s timer counted from attachment, on cookie
 * reports whose origin cookies differ, and after changes that bump its generation. Only one link
 * runs at a time, and further triggers are dropped, not queued. A navigation, page swap, native
 * reset, policy change, cookie change or sign-out while a script or adoption is pending makes its
 * answer stale; it is dropped, and a new link starts where linking is allowed. Each test drives
 * the manual executor by hand and checks the API's session, status and sign-in flag, the keychain
 * items and the page's recorded calls.
 */
#include "app/web/session_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "session_link_fixture.h"
#include "shared/installation_renewal_store.h"
#include "shared/renewal_lock_file.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::aRecord;
using test::Answer;
using test::FakeCookieChangeSource;
using test::FakeSessionPage;
using test::kPageUrl;
using test::start;
using Outcome = test::FakeSessionPage::Outcome;
using Op = test::MemoryKeychain::Operation;

// Status texts the API is expected to show; the tests compare connectionStatus to them word for
// word.
constexpr const char* kReconnectLater = "Device connection could not be checked. Reopen Halvo when connected.";
constexpr const char* kExpired =
    "Your Halvo sign-in expired. Sign in again to restore background notifications and incoming calls.";
constexpr const char* kServerWaiting =
    "Background notifications and calls are waiting for the Halvo server connection.";
constexpr const char* kSignedOut = "Sign in to connect this device.";
constexpr const char* kGroupMissing =
    "Halvo’s shared secure sign-in is unavailable. Reopen the updated app and try again.";
constexpr const char* kSignOutUnconfirmed = "Sign-out could not be confirmed. Reconnect and try signing out again.";

// No state of its own; each test calls makeLink and attachView itself, some of them several times
// in a loop.
class SessionLinkTest : public test::SessionLinkFixture {};

// Attaching, arguments and readiness.

TEST_F(SessionLinkTest, AttachingWatchesTheViewButLinksOnlyAfterAFinishedLoad) {
  makeLink();
  attachView();
  executor.runUntilIdle();
  EXPECT_TRUE(page().calls.empty());
  // Attaching subscribes once to the view's cookie store but runs no script by itself.
  EXPECT_EQ(view->cookieStore->subscriberCount(), 1u);
  EXPECT_EQ(link->page(), view->page);

  // A finished load starts the first link, and refreshing stays true while its call is pending.
  link->pageDidFinish();
  executor.runUntilIdle();
  ASSERT_EQ(page().calls.size(), 1u);
  EXPECT_EQ(page().calls[0].body, scripts::session_link);
  EXPECT_TRUE(link->refreshing());
}

TEST_F(SessionLinkTest, TheLinkScriptGetsItsArgumentsAsNamedValues) {
  const HalvoIdentity observed{"user-1", "workspace-1"};
  // withClient is passed both as persists and as withClient to makeLink, observes decides the
  // expected identity, and the expected JSON lists every named argument the script gets.
  const struct {
    const char* name;
    SessionLink::Configuration configuration;
    bool withClient;
    bool observes;
    bool exchangeWriteFails;
    json expected;
  } cases[] = {
      {"bundle and renewal",
       {std::string(test::kBundleId), std::nullopt},
       true,
       false,
       false,
       {{"deviceId", test::kDeviceId},
        {"bundleId", "com.vantrel.Halvo"},
        {"platform", "macos"},
        {"environment", "development"},
        {"renewalRequestId", "stored"},
        {"expectedIdentity", nullptr}}},
      {"no bundle identifier, production push, no renewal client",
       {std::nullopt, std::string("production")},
       false,
       true,
       false,
       {{"deviceId", test::kDeviceId},
        {"bundleId", ""},
        {"platform", "macos"},
        {"environment", "production"},
        {"renewalRequestId", nullptr},
        {"expectedIdentity", {{"id", "user-1"}, {"workspaceId", "workspace-1"}}}}},
      {"no exchange identifier can be had",
       {std::string(test::kBundleId), std::nullopt},
       true,
       false,
       true,
       {{"deviceId", test::kDeviceId},
        {"bundleId", "com.vantrel.Halvo"},
        {"platform", "macos"},
        {"environment", "development"},
        {"renewalRequestId", nullptr},
        {"expectedIdentity", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a renewal client of its own a persisting owner would take the program's shared one.
    makeLink(c.withClient, c.withClient, c.configuration);
    attachView();
    if (c.observes) api->observe(observed);
    // Failing copyMatching, add and update leaves no way to read or store the exchange identifier,
    // so renewalRequestId goes out as null while the link still runs.
    if (c.exchangeWriteFails) {
      keychain->setFailure(Op::copyMatching, KeychainStatus::failure);
      keychain->setFailure(Op::add, KeychainStatus::failure);
      keychain->setFailure(Op::update, KeychainStatus::failure);
    }

    link->pageDidFinish();
    executor.runUntilIdle();

    // The failures are cleared before the checks so that the keychain read of the stored
    // identifier below succeeds.
    keychain->setFailure(Op::copyMatching, std::nullopt);
    keychain->setFailure(Op::add, std::nullopt);
    keychain->setFailure(Op::update, std::nullopt);
    ASSERT_EQ(page().calls.size(), 1u);
    json expected = c.expected;
    // For rows marked "stored", the expected identifier is read from the keychain after the link,
    // because it is only generated on first use.
    if (expected["renewalRequestId"] == "stored") {
      // The exchange identifier, made and stored on first use, is what the page gets.
      const std::optional<std::string> stored = keychain->item(test::exchangeItem());
      ASSERT_TRUE(stored);
      EXPECT_TRUE(Uuid::parse(*stored));
      expected["renewalRequestId"] = *stored;
    }
    EXPECT_EQ(page().calls[0].arguments, expected);
  }
}

TEST_F(SessionLinkTest, NothingLinksWhileThePageIsNotReady) {
  // Each row breaks one readiness rule: a detached view, no URL, http instead of https, another
  // host of the same domain, user information in the URL, or a page still loading.
  const UnreadyPage cases[] = {
      {"no page", kPageUrl, false, true},
      {"no URL", std::nullopt, false, false},
      {"plain http", "http://app.halvo.example/chat", false, false},
      {"another origin", "https://auth.halvo.example/login", false, false},
      {"user information", "https://someone@app.halvo.example/", false, false},
      {"loading", kPageUrl, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeLink();
    attachView();
    std::shared_ptr<test::FakeSessionWebView> kept = makeUnready(c);

    // Neither a finished load, nor an explicit refresh, nor 30 s of timer may run the script, and
    // the status stays kSignedOut.
    link->pageDidFinish();
    link->refresh();
    executor.advance(30s);

    EXPECT_TRUE(kept->page->calls.empty());
    EXPECT_FALSE(link->refreshing());
    EXPECT_EQ(api->connectionStatus.get(), kSignedOut);
  }
}

TEST_F(SessionLinkTest, WithoutTheApplicationGroupLinkingStopsAtOnceOnEveryRefresh) {
  // The lockURL override returns no path, which is how this store lacks the application group.
  auto storeWithoutGroup = std::make_shared<InstallationRenewalStore>(
      *keychain, environment,
      InstallationRenewalStore::Configuration{std::string(test::kBundleId), std::string(test::kAccessGroup),
                                              std::nullopt},
      InstallationRenewalStore::OriginCheck{},
      InstallationRenewalStore::Overrides{
          .reader = {}, .writer = {}, .lockURL = []() { return std::optional<std::filesystem::path>(); }});
  // The fixture's client is replaced before makeLink so that the link built next works through
  // this store.
  client = InstallationRenewalClient::make(storeWithoutGroup, renewalWire);
  makeLink();
  attachView();

  link->pageDidFinish();
  executor.runUntilIdle();
  // The missing group is reported as kGroupMissing, and no script runs.
  EXPECT_EQ(api->connectionStatus.get(), kGroupMissing);
  EXPECT_TRUE(page().calls.empty());
  EXPECT_FALSE(link->refreshing());

  // Overwriting the status shows that each refresh sets kGroupMissing again rather than once.
  api->connectionStatus = "something else";
  link->refresh();
  EXPECT_EQ(api->connectionStatus.get(), kGroupMissing);
  EXPECT_TRUE(page().calls.empty());
}

// The timer.

TEST_F(SessionLinkTest, TheTimerLinksEvery30SecondsAndNeverTwiceAtOnce) {
  makeLink();
  attachView();

  // The first tick comes exactly 30 s after attachment: nothing at 29 999 ms, one call at 30 000
  // ms.
  executor.advance(29'999ms);
  EXPECT_EQ(linkCalls(), 0u);
  executor.advance(1ms);
  EXPECT_EQ(linkCalls(), 1u);

  // The script is still running when the next tick comes: the tick is dropped, not queued.
  executor.advance(30s);
  EXPECT_EQ(linkCalls(), 1u);
  // Answering signedOut ends the flight so that the next tick may link.
  page().answerPending(Outcome::value({{"state", "signedOut"}}));
  executor.runUntilIdle();
  EXPECT_FALSE(link->refreshing());

  // From here each call is answered at once, so every tick adds one call.
  page().responder = [](const FakeSessionPage::Call&) { return Outcome::value({{"state", "signedOut"}}); };
  executor.advance(30s);
  EXPECT_EQ(linkCalls(), 2u);
  executor.advance(30s);
  EXPECT_EQ(linkCalls(), 3u);

  // A new view restarts the cadence from its attachment; the old one is no longer watched.
  std::shared_ptr<test::FakeSessionWebView> old = view;
  // Ten seconds into a cycle a new view is attached. At 100 s the old cadence would tick again at
  // 120 s, but the new view's first tick comes at 130 s, 30 s after attachment.
  executor.advance(10s);
  attachView();
  // The new page gets the old page's responder so that it answers the same way.
  page().responder = old->page->responder;
  EXPECT_EQ(old->cookieStore->subscriberCount(), 0u);
  executor.advance(29s);
  EXPECT_EQ(linkCalls(), 0u);
  executor.advance(1s);
  EXPECT_EQ(linkCalls(), 1u);
  // linkCalls counts only the current view, so the old page keeps its three calls.
  EXPECT_EQ(old->page->calls.size(), 3u);

  // Detaching cancels the timer: no timer is pending, and five minutes add no call.
  link->detach();
  EXPECT_EQ(executor.pendingTimers(), 0u);
  executor.advance(5min);
  EXPECT_EQ(linkCalls(), 1u);
}

// Cookie changes and the generation rules.

TEST_F(SessionLinkTest, ACookieChangeDeletesThePreviewContextOnlyWhilePersistingAndLinks) {
  // Runs once with a persisting owner and once without; the preview item is put back before each
  // link so each run starts with it.
  for (const bool persists : {true, false}) {
    SCOPED_TRACE(persists ? "persisting" : "not persisting");
    keychain->put(test::previewItem(), "{}");
    makeLink(persists);
    attachView();
    const int generation = link->generation();

    view->cookieStore->announceChange();
    executor.runUntilIdle();

    // Either way the change bumps the generation and links, but only a persisting owner deletes
    // the preview item.
    EXPECT_EQ(link->generation(), generation + 1);
    EXPECT_EQ(keychain->item(test::previewItem()).has_value(), !persists);
    EXPECT_EQ(linkCalls(), 1u);
  }
}

TEST_F(SessionLinkTest, ACookieChangeDuringARunningLinkDropsItsAnswerAndLinksAgain) {
  makeLink();
  attachView();
  link->pageDidFinish();
  executor.runUntilIdle();
  ASSERT_EQ(linkCalls(), 1u);

  // The change arrives while the script runs: its own refresh is dropped by the single flight.
  view->cookieStore->announceChange();
  executor.runUntilIdle();
  EXPECT_EQ(linkCalls(), 1u);

  // The first answer was given for the old cookies, so nothing is adopted, no connection is
  // reported and a second link starts.
  page().answerPending(Outcome::value(connected(plainSession())));
  executor.runUntilIdle();
  EXPECT_EQ(api->session.get(), std::nullopt);
  EXPECT_EQ(api->observedIdentity.get(), std::nullopt);
  EXPECT_EQ(connections, 0);
  ASSERT_EQ(linkCalls(), 2u);

  // The second answer is current, so it is adopted and the status reads "Device connected.".
  page().answerPending(Outcome::value(connected(plainSession())));
  executor.runUntilIdle();
  EXPECT_EQ(api->session.get(), plainSession());
  EXPECT_EQ(connections, 1);
  EXPECT_EQ(api->connectionStatus.get(), "Device connected.");
}

// The store reports a cookie set again to its old value as a change: only a report after which the
// web origin's cookies differ from the last ones read counts.
TEST_F(SessionLinkTest, ACookieReportCountsOnlyWhenTheOriginsCookiesDiffer) {
  makeLink();
  attachView();
  FakeCookieChangeSource& store = *view->cookieStore;
  // Two cookies on the origin's host; the steps below show that changes in value or path count,
  // and a change in order does not.
  const Cookie session{"halvo_session", "one", "app.halvo.example", "/"};
  const Cookie other{"theme", "dark", "app.halvo.example", "/"};
  store.jar = {session, other};

  const struct {
    const char* name;
    std::vector<Cookie> jar;
    bool counts;
  } steps[] = {
      {"the first report, with nothing seen before", {session, other}, true},
      {"the same cookies again", {session, other}, false},
      {"the same cookies in another order", {other, session}, false},
      {"a new value", {{"halvo_session", "two", "app.halvo.example", "/"}, other}, true},
      {"a new path", {{"halvo_session", "two", "app.halvo.example", "/app"}, other}, true},
      {"a cookie removed", {other}, true},
      {"unchanged once more", {other}, false},
  };
  // Each step sets the jar and reports a change, expecting one generation bump and one link call
  // only when the jar differs from the previous read.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    store.jar = step.jar;
    const int generation = link->generation();
    const std::size_t links = linkCalls();
    store.announceChange();
    executor.runUntilIdle();
    EXPECT_EQ(link->generation(), generation + (step.counts ? 1 : 0));
    EXPECT_EQ(linkCalls(), links + (step.counts ? 1 : 0));
    // A link started by this step is answered signedOut so the next step's link is not dropped by
    // the single flight.
    if (linkCalls() > links) page().answerPending(Outcome::value({{"state", "signedOut"}}));
    executor.runUntilIdle();
  }
  // The store is asked for the cookies of the origin's host.
  EXPECT_EQ(store.hostsAsked.back(), "app.halvo.example");

  // A store that cannot be read counts every report, and the next read starts afresh.
  store.failReads = true;
  // While reads fail, both reports count as changes, since nothing can be compared.
  for (int report = 0; report < 2; ++report) {
    const int generation = link->generation();
    store.announceChange();
    executor.runUntilIdle();
    EXPECT_EQ(link->generation(), generation + 1);
    page().answerPending(Outcome::value({{"state", "signedOut"}}));
    executor.runUntilIdle();
  }
  store.failReads = false;
  const int generation = link->generation();
  store.announceChange();
  executor.runUntilIdle();
  // The jar matches the last read that succeeded, yet this report counts because the failed reads
  // left nothing to compare against.
  EXPECT_EQ(link->generation(), generation + 1);
}

// A script's answer that arrives while a report is being compared waits for the comparison: a real
// change drops it, a report of nothing lets it through.
class SessionLinkComparisonTest : public SessionLinkTest {
 protected:
  // cookiesChange decides whether the held comparison finds a different jar; the rest of the
  // sequence is shared by the two tests below.
  void answerDuringComparison(bool cookiesChange) {
    makeLink();
    attachView();
    FakeCookieChangeSource& store = *view->cookieStore;
    store.jar = {{"halvo_session", "one", "app.halvo.example", "/"}};
    store.announceChange();
    executor.runUntilIdle();  // the first comparison, which links
    const std::size_t links = linkCalls();
    ASSERT_TRUE(link->refreshing());

    // holdReads parks each cookie read until releaseReads, so the link's answer arrives in the
    // middle of a comparison.
    store.holdReads = true;
    store.announceChange();
    store.announceChange();  // a second report while the first is compared: one more comparison
    executor.runUntilIdle();
    // Only one read is held, so the second report waits for the first comparison rather than
    // reading alongside it.
    ASSERT_EQ(store.heldReadCount(), 1u);
    page().answerPending(Outcome::value(connected(plainSession())));
    executor.runUntilIdle();
    // The answer waits for the comparison: nothing is adopted yet and the link stays in flight.
    EXPECT_EQ(api->session.get(), std::nullopt);
    EXPECT_TRUE(link->refreshing());

    // Changing the jar before the release makes the first comparison find a difference.
    if (cookiesChange) store.jar = {{"halvo_session", "two", "app.halvo.example", "/"}};
    store.releaseReads();
    executor.runUntilIdle();
    ASSERT_EQ(store.heldReadCount(), 1u);  // the comparison for the second report
    // Turning holdReads off before releasing lets the last comparison finish with no further read
    // held.
    store.holdReads = false;
    store.releaseReads();
    executor.runUntilIdle();
    // On a change the waiting answer is dropped and one new link runs, whose answer is then
    // adopted; with no change the waiting answer itself is adopted and no new call is made.
    if (cookiesChange) {
      EXPECT_EQ(api->session.get(), std::nullopt);
      EXPECT_EQ(connections, 0);
      EXPECT_EQ(linkCalls(), links + 1);
      page().answerPending(Outcome::value(connected(plainSession())));
      executor.runUntilIdle();
    } else {
      EXPECT_EQ(linkCalls(), links);
    }
    EXPECT_EQ(api->session.get(), plainSession());
    EXPECT_EQ(connections, 1);
    EXPECT_FALSE(link->refreshing());
  }
};

TEST_F(SessionLinkComparisonTest, AnAnswerWaitingForAComparisonOfNothingIsAdopted) { answerDuringComparison(false); }

TEST_F(SessionLinkComparisonTest, AnAnswerWaitingForAComparisonThatFindsAChangeIsDroppedForANewLink) {
  answerDuringComparison(true);
}

// While a script runs, the page or the account changes under it; its answer must not be used,
// and a new link asks again.
TEST_F(SessionLinkTest, AnAnswerForAPageOrAccountThatChangedIsDroppedForANewLink) {
  // Each change lands while the first page's link call is still pending.
  enum class Change { navigation, newPage, nativeSignOut, policy };
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"main frame navigates", Change::navigation},
      {"page replaced", Change::newPage},
      {"native sign-out", Change::nativeSignOut},
      {"policy changed", Change::policy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeLink();
    attachView();
    link->pageDidFinish();
    executor.runUntilIdle();
    std::shared_ptr<test::FakeSessionWebView> first = view;
    ASSERT_EQ(first->page->pendingCount(), 1u);

    switch (c.change) {
      case Change::navigation:
        link->navigationDidStart();
        break;
      case Change::newPage:
        // Attaching a new view replaces the page, and the new link runs on the new page.
        attachView();
        break;
      case Change::nativeSignOut:
        api->resetSession();
        break;
      case Change::policy:
        link->notificationPolicyDidChange();
        break;
    }
    first->page->answerPending(Outcome::value(connected(plainSession())));
    executor.runUntilIdle();

    EXPECT_EQ(api->session.get(), std::nullopt);
    EXPECT_EQ(connections, 0);
    // With a new page the old page keeps its single call; otherwise the same page gets a second
    // call.
    EXPECT_EQ(first->page->calls.size(), c.change == Change::newPage ? 1u : 2u);
    EXPECT_EQ(view->page->pendingCount(), 1u);
    EXPECT_TRUE(link->refreshing());
  }
}

TEST_F(SessionLinkTest, ASignOutWhileALinkWaitsDropsItsAnswerAndHoldsLinkingUntilATrustedPageLoads) {
  makeLink();
  attachView();
  link->pageDidFinish();
  executor.runUntilIdle();
  ASSERT_EQ(page().pendingCount(), 1u);

  // Sign-out ends true while the link call is still pending, and leaves the link signing out with
  // its current generation no longer current.
  auto signingOut = start(executor, link->signOut());
  executor.runUntilIdle();
  ASSERT_TRUE(signingOut.finished());
  EXPECT_EQ(signingOut.outcome().get(), true);
  EXPECT_TRUE(link->signingOut());
  EXPECT_FALSE(link->isCurrent(link->generation()));

  // The pending connected answer is dropped.
  page().answerPending(Outcome::value(connected(plainSession())));
  executor.runUntilIdle();
  EXPECT_EQ(api->session.get(), std::nullopt);
  EXPECT_EQ(connections, 0);

  // Nothing links while signing out: not the timer, not a cookie change, not a load elsewhere.
  page().responder = [](const FakeSessionPage::Call&) { return Outcome::value({{"state", "signedOut"}}); };
  view->cookieStore->announceChange();
  executor.advance(30s);
  // A finished load on a host other than the origin does not end the sign-out.
  page().setUrl("https://auth.halvo.example/logout");
  link->pageDidFinish();
  executor.runUntilIdle();
  EXPECT_EQ(linkCalls(), 1u);
  EXPECT_TRUE(link->signingOut());

  // Only a finished load at the origin clears signingOut and links again.
  page().setUrl("https://app.halvo.example/");
  link->pageDidFinish();
  executor.runUntilIdle();
  EXPECT_FALSE(link->signingOut());
  EXPECT_EQ(linkCalls(), 2u);
}

TEST_F(SessionLinkTest, ASignOutRevokesTheInstallationAndResets) {
  storeRecord(aRecord());
  makeLink();
  // With a stored record and a revoked answer, sign-out sends one request, deletes the record and
  // leaves the API signed out.
  renewalWire->enqueue(Answer::json(200, R"({"revoked":true})"));

  auto signingOut = start(executor, link->signOut());
  executor.runUntilIdle();

  ASSERT_TRUE(signingOut.finished());
  EXPECT_EQ(signingOut.outcome().get(), true);
  ASSERT_EQ(renewalWire->requests().size(), 1u);
  EXPECT_EQ(storedRecord(), std::nullopt);
  EXPECT_EQ(api->session.get(), std::nullopt);
  EXPECT_EQ(api->connectionStatus.get(), kSignedOut);
}

TEST_F(SessionLinkTest, AFailedSignOutKeepsTheSessionAndBlocksLinkingUntilATrustedPageLoads) {
  storeRecord(aRecord());
  makeLink();
  attachView();
  page().responder = [](const FakeSessionPage::Call&) { return Outcome::value({{"state", "signedOut"}}); };
  // holdLock keeps the renewal lock taken, as another program would, so the sign-out cannot go
  // ahead.
  std::optional<RenewalLockFile> otherProgram = holdLock();

  auto signingOut = start(executor, link->signOut());
  // After 11 s the sign-out has ended false with kSignOutUnconfirmed, and the stored session is
  // kept.
  executor.advance(11s);

  ASSERT_TRUE(signingOut.finished());
  EXPECT_EQ(signingOut.outcome().get(), false);
  EXPECT_EQ(api->connectionStatus.get(), kSignOutUnconfirmed);
  EXPECT_EQ(api->session.get(), aRecord().session);
  EXPECT_TRUE(link->signingOut());
  // Freeing the lock restarts nothing: after another 60 s neither a script nor a revocation
  // request has run.
  otherProgram.reset();

  executor.advance(60s);
  EXPECT_TRUE(page().calls.empty());
  EXPECT_TRUE(renewalWire->requests().empty());

  // A finished load at kPageUrl ends the sign-out and links once.
  link->pageDidFinish();
  executor.runUntilIdle();
  EXPECT_FALSE(link->signingOut());
  EXPECT_EQ(linkCalls(), 1u);
}

TEST_F(SessionLinkTest, CurrencyFollowsTheGenerationAndTheSignOut) {
  makeLink();
  const int generation = link->generation();
  EXPECT_TRUE(link->isCurrent(generation));
  // isCurrent accepts only the present generation.
  EXPECT_FALSE(link->isCurrent(generation - 1));

  link->navigationDidStart();
  EXPECT_EQ(link->generation(), generation + 1);
  EXPECT_FALSE(link->isCurrent(generation));
  EXPECT_TRUE(link->isCurrent(generation + 1));

  // Sign-out bumps the navigation revision and makes even the present generation not current.
  const int revision = link->navigationRevision();
  auto signingOut = start(executor, link->signOut());
  executor.runUntilIdle();
  EXPECT_EQ(link->navigationRevision(), revision + 1);
  EXPECT_FALSE(link->isCurrent(link->generation()));
}

// What the link makes of the script's answers.

TEST_F(SessionLinkTest, EveryAnswerThatLinksNothingEndsInItsStatus) {
  const HalvoIdentity identity{"user-1", "workspace-1"};
  NativeSession otherAccount = plainSession({"user-2", "workspace-1"});
  json oversized = plainSession().toJson();
  // The padding makes the serialized session too large to accept.
  oversized["padding"] = std::string(16'384, 'x');
  // holdsSession installs a session and needsSignIn sets the flag before the link; status and
  // signInRequired are what must follow.
  const struct {
    const char* name;
    Outcome answer;
    bool holdsSession;
    bool needsSignIn;
    const char* status;
    bool signInRequired;
  } cases[] = {
      {"script failed", Outcome::failure("TypeError: Load failed"), false, false, kReconnectLater, false},
      {"no answer", Outcome::value(nullptr), false, false, kReconnectLater, false},
      {"an array", Outcome::value(json::array({"connected"})), false, false, kReconnectLater, false},
      {"no state", Outcome::value(json::object()), false, false, kReconnectLater, false},
      {"state not a string", Outcome::value({{"state", 3}}), false, false, kReconnectLater, false},
      {"signed out, nothing linked", Outcome::value({{"state", "signedOut"}}), false, false, kSignedOut, false},
      {"signed out, session held", Outcome::value({{"state", "signedOut"}}), true, false, kExpired, true},
      {"signed out, sign-in required", Outcome::value({{"state", "signedOut"}}), false, true, kExpired, true},
      {"session unavailable 401", Outcome::value({{"state", "sessionUnavailable"}, {"status", 401}}), true, false,
       kExpired, true},
      {"session unavailable 403", Outcome::value({{"state", "sessionUnavailable"}, {"status", 403}}), false, false,
       kExpired, true},
      {"session unavailable 428", Outcome::value({{"state", "sessionUnavailable"}, {"status", 428}}), false, false,
       kExpired, true},
      {"session unavailable 503", Outcome::value({{"state", "sessionUnavailable"}, {"status", 503}}), true, false,
       kReconnectLater, false},
      {"session unavailable, status as text", Outcome::value({{"state", "sessionUnavailable"}, {"status", "401"}}),
       false, false, kReconnectLater, false},
      {"unavailable 500", Outcome::value({{"state", "unavailable"}, {"identity", identity.toJson()}, {"status", 500}}),
       false, false, kServerWaiting, false},
      {"unavailable 428", Outcome::value({{"state", "unavailable"}, {"identity", identity.toJson()}, {"status", 428}}),
       true, false, kExpired, true},
      {"unavailable without identity", Outcome::value({{"state", "unavailable"}, {"status", 500}}), false, false,
       kReconnectLater, false},
      {"identity that does not decode",
       Outcome::value({{"state", "unavailable"}, {"identity", {{"id", 1}}}, {"status", 500}}), false, false,
       kReconnectLater, false},
      {"connected without a session",
       Outcome::value({{"state", "connected"}, {"identity", identity.toJson()}}), false, false, kServerWaiting, false},
      {"a state this client does not know", Outcome::value({{"state", "paused"}, {"identity", identity.toJson()}}),
       false, false, kServerWaiting, false},
      {"connected with a null session",
       Outcome::value({{"state", "connected"}, {"identity", identity.toJson()}, {"session", nullptr}}), false, false,
       kReconnectLater, false},
      {"connected with a session that does not decode",
       Outcome::value({{"state", "connected"}, {"identity", identity.toJson()}, {"session", {{"token", "x"}}}}), false,
       false, kReconnectLater, false},
      {"connected with another account's session",
       Outcome::value(connected(otherAccount, {{"enabled", true}, {"previews", true}}, identity)), false, false,
       kReconnectLater, false},
      {"connected with an oversized session",
       Outcome::value({{"state", "connected"}, {"identity", identity.toJson()}, {"session", oversized}}), false, false,
       kReconnectLater, false},
  };
  // For example, sessionUnavailable with status 401, 403 or 428 gives kExpired and requires
  // sign-in, while 503 or a status sent as text gives kReconnectLater.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session item is removed so a session from an earlier row does not carry over.
    keychain->remove(test::sessionItem());
    makeLink();
    attachView();
    if (c.holdsSession) api->install(plainSession(), false);
    api->needsSignIn = c.needsSignIn;
    page().scripted.push_back(c.answer);

    link->pageDidFinish();
    executor.runUntilIdle();

    EXPECT_EQ(api->connectionStatus.get(), c.status);
    EXPECT_EQ(api->needsSignIn.get(), c.signInRequired);
    // The session is checked to be empty whenever sign-in is required or none was held before the
    // link.
    if (c.signInRequired || !c.holdsSession) {
      EXPECT_EQ(api->session.get(), std::nullopt);
    }
    EXPECT_EQ(connections, 0);
    // Every row ends the flight without a connection.
    EXPECT_FALSE(link->refreshing());
  }
}

TEST_F(SessionLinkTest, ASessionOfExactlyTheAcceptedSizeIsAdopted) {
  makeLink();
  attachView();
  json session = plainSession().toJson();
  session["padding"] = "";
  // bare is the serialized size with empty padding, and each 'x' adds one byte; if bare were 300,
  // the padding would be the limit minus 300 characters, bringing the total to exactly
  // kMaxSessionBytes.
  const std::size_t bare = serializePlain(session).size();
  session["padding"] = std::string(SessionLink::kMaxSessionBytes - bare, 'x');
  ASSERT_EQ(serializePlain(session).size(), SessionLink::kMaxSessionBytes);
  page().scripted.push_back(Outcome::value({{"state", "connected"},
                                            {"identity", plainSession().identity.toJson()},
                                            {"session", session}}));

  link->pageDidFinish();
  executor.runUntilIdle();

  // A session of exactly the limit is adopted and reported as connected.
  EXPECT_EQ(api->session.get(), plainSession());
  EXPECT_EQ(connections, 1);
}

TEST_F(SessionLinkTest, AConnectedAnswerAdoptsTheSessionWithThePreviewConsentOfItsPolicy) {
  // Preview consent needs both enabled and previews to be JSON true; strings, numbers or a missing
  // policy give none.
  const struct {
    const char* name;
    json policy;
    bool consent;
  } cases[] = {
      {"enabled with previews", {{"enabled", true}, {"scope", "all"}, {"previews", true}}, true},
      {"previews without alerts", {{"enabled", false}, {"previews", true}}, false},
      {"alerts without previews", {{"enabled", true}, {"previews", false}}, false},
      {"not Booleans", {{"enabled", "true"}, {"previews", 1}}, false},
      {"no policy", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keychain->remove(test::sessionItem());
    makeLink();
    attachView();
    json answer = connected(plainSession(), c.policy);
    // The null row removes the key entirely rather than sending null.
    if (c.policy.is_null()) answer.erase("notificationPolicy");
    page().scripted.push_back(Outcome::value(answer));

    link->pageDidFinish();
    executor.runUntilIdle();

    EXPECT_EQ(api->session.get(), plainSession());
    EXPECT_EQ(api->observedIdentity.get(), plainSession().identity);
    EXPECT_EQ(api->connectionStatus.get(), "Device connected.");
    // The preview item exists afterwards exactly when consent was given, and it is removed before
    // the next row.
    EXPECT_EQ(keychain->item(test::previewItem()).has_value(), c.consent);
    EXPECT_EQ(connections, 1);
    keychain->remove(test::previewItem());
  }
}

TEST_F(SessionLinkTest, ALinkedRenewableSessionIsStoredForThisDevice) {
  makeLink();
  attachView();
  page().scripted.push_back(Outcome::value(connected(aRecord().session)));

  link->pageDidFinish();
  executor.runUntilIdle();

  const std::optional<InstallationState> record = storedRecord();
  ASSERT_TRUE(record);
  // The record is stored with this link's device id, the bundle id and the macos platform.
  EXPECT_EQ(record->device, (RenewalDevice{test::kDeviceId, "com.vantrel.Halvo", "macos"}));
  EXPECT_EQ(record->session, aRecord().session);
  EXPECT_EQ(api->session.get(), aRecord().session);
  EXPECT_EQ(connections, 1);
}

TEST_F(SessionLinkTest, AnAdoptionThatFailsSaysTheConnectionCouldNotBeChecked) {
  makeLink();
  attachView();
  NativeSession expired = plainSession();
  // An expiresAt of now makes the session already expired, so adoption fails and the status says
  // the connection could not be checked.
  expired.expiresAt = now();
  page().scripted.push_back(Outcome::value(connected(expired)));

  link->pageDidFinish();
  executor.runUntilIdle();

  EXPECT_EQ(api->session.get(), std::nullopt);
  EXPECT_EQ(api->connectionStatus.get(), kReconnectLater);
  EXPECT_EQ(connections, 0);
}

// An adoption of a renewable session waits for the renewal lock (up to 10 s) and then renews:
// until it ends, the link is still in flight and nothing starts a second native session.
TEST_F(SessionLinkTest, TheLinkStaysInFlightUntilItsAdoptionEnds) {
  makeLink();
  attachView();
  // The lock is held, so adoption waits: the record is not stored yet and the link is still in
  // flight.
  std::optional<RenewalLockFile> holder = holdLock();
  page().scripted.push_back(Outcome::value(connected(aRecord().session)));
  link->pageDidFinish();
  executor.runUntilIdle();
  ASSERT_EQ(linkCalls(), 1u);
  ASSERT_FALSE(storedRecord());
  EXPECT_TRUE(link->refreshing());

  // A finished load, an activation and the timer while the adoption waits: all dropped.
  page().responder = [](const FakeSessionPage::Call&) { return Outcome::value(connected(aRecord().session)); };
  link->pageDidFinish();
  link->refresh();
  executor.advance(3s);
  EXPECT_EQ(linkCalls(), 1u);
  EXPECT_TRUE(link->refreshing());

  // Once the lock is free, adoption finishes within a second; it adopts the session and ends the
  // flight without a second script.
  holder.reset();
  executor.advance(1s);
  EXPECT_FALSE(link->refreshing());
  EXPECT_EQ(api->session.get(), aRecord().session);
  EXPECT_EQ(connections, 1);
  EXPECT_EQ(linkCalls(), 1u);
}

// The link moves on while its adoption waits for the lock: the adoption's late failure speaks for
// nobody, so it leaves the status alone, and the link the change asked for starts once it ends.
TEST_F(SessionLinkTest, AnAdoptionThatFailsAfterItsLinkMovedOnLeavesTheStatusAndLinksAgain) {
  enum class Change { navigation, cookies, policy };
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"main frame navigates", Change::navigation},
      {"cookies change", Change::cookies},
      {"policy changed", Change::policy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keychain->remove(test::stateItem());
    makeLink();
    attachView();
    // The lock holds the adoption, so each change lands while it waits.
    std::optional<RenewalLockFile> holder = holdLock();
    page().scripted.push_back(Outcome::value(connected(aRecord().session)));
    link->pageDidFinish();
    executor.runUntilIdle();
    ASSERT_TRUE(link->refreshing());
    // Read while the adoption waits, for comparison once it has failed.
    const std::string status = api->connectionStatus.get();

    switch (c.change) {
      case Change::navigation:
        link->navigationDidStart();
        break;
      case Change::cookies:
        view->cookieStore->announceChange();
        break;
      case Change::policy:
        link->notificationPolicyDidChange();
        break;
    }
    executor.runUntilIdle();
    // The new link waits for the adoption to end, so there is still one call.
    EXPECT_EQ(linkCalls(), 1u);

    holder.reset();
    executor.advance(1s);
    // After the release nothing is stored or adopted, and the second link is in flight.
    EXPECT_FALSE(storedRecord());
    EXPECT_EQ(api->session.get(), std::nullopt);
    EXPECT_EQ(api->connectionStatus.get(), status);
    EXPECT_EQ(connections, 0);
    EXPECT_EQ(linkCalls(), 2u);
    EXPECT_TRUE(link->refreshing());
    // The pending second call is dropped so the next row starts from a page with nothing pending.
    page().abandonPending();
  }
}

// A read of the cookie store that never finishes would hold every answer waiting for the
// comparison; past its limit the read counts as a change.
TEST_F(SessionLinkTest, ACookieReadThatDoesNotFinishInFiveSecondsCountsAsAChange) {
  makeLink();
  attachView();
  FakeCookieChangeSource& store = *view->cookieStore;
  link->pageDidFinish();
  executor.runUntilIdle();
  ASSERT_EQ(linkCalls(), 1u);

  // The read is held so that the link's answer arrives during the comparison and waits.
  store.holdReads = true;
  store.announceChange();
  executor.runUntilIdle();
  ASSERT_EQ(store.heldReadCount(), 1u);
  const int generation = link->generation();
  page().answerPending(Outcome::value(connected(plainSession())));
  executor.runUntilIdle();

  // One millisecond before kCookieReadLimit nothing has changed and the answer still waits.
  executor.advance(SessionLink::kCookieReadLimit - 1ms);
  EXPECT_EQ(link->generation(), generation);
  EXPECT_EQ(api->session.get(), std::nullopt);
  EXPECT_TRUE(link->refreshing());

  // At the limit the waiting answer is dropped as one for changed cookies, and a new link starts.
  executor.advance(1ms);
  EXPECT_EQ(link->generation(), generation + 1);
  EXPECT_EQ(api->session.get(), std::nullopt);
  ASSERT_EQ(linkCalls(), 2u);
  page().answerPending(Outcome::value(connected(plainSession())));
  executor.runUntilIdle();
  EXPECT_EQ(api->session.get(), plainSession());
  EXPECT_EQ(connections, 1);

  // The next report is compared afresh; a read that does finish in time is compared as usual.
  store.holdReads = false;
  // The timed-out read is released and does not count again; the next report has no earlier read
  // to match, so it counts.
  store.releaseReads();
  store.announceChange();
  executor.runUntilIdle();
  EXPECT_EQ(link->generation(), generation + 2);
  // The same jar reported again does not count.
  store.announceChange();
  executor.runUntilIdle();
  EXPECT_EQ(link->generation(), generation + 2);
  EXPECT_EQ(executor.pendingTimers(), 1u);  // only the link's own 30 s timer
  page().abandonPending();
}

// A renewable session is renewed natively before the link script runs.

TEST_F(SessionLinkTest, ARenewableSessionIsRenewedNativelyBeforeTheScriptRuns) {
  InstallationState due = aRecord();
  // A refreshAfter just before now makes the stored session due for renewal.
  due.session.renewal->refreshAfter = now() - 1;
  storeRecord(due);
  makeLink();
  attachView();
  // The renewal answer is delayed by 2 s so that triggers can arrive while it runs.
  renewalWire->enqueue(renewedAnswer().delay(2s));

  link->pageDidFinish();
  executor.runUntilIdle();
  EXPECT_TRUE(link->refreshing());
  EXPECT_EQ(renewalWire->requests().size(), 1u);

  // While the renewal runs, nothing starts a second one or a script.
  view->cookieStore->announceChange();
  link->refresh();
  executor.advance(1s);
  EXPECT_EQ(renewalWire->requests().size(), 1u);
  EXPECT_TRUE(page().calls.empty());

  // At 2 s the renewal answers, the renewed session is adopted and only then does the link script
  // run.
  executor.advance(1s);
  EXPECT_EQ(api->session.get(), renewedSession());
  EXPECT_EQ(linkCalls(), 1u);
}

TEST_F(SessionLinkTest, AFailedNativeRenewalEndsWithTheOwnersStatusAndNoScript) {
  InstallationState due = aRecord();
  due.session.renewal->refreshAfter = now() - 1;
  storeRecord(due);
  makeLink();
  attachView();
  // A 401 from renewal ends the link with no script, sets needsSignIn and shows kExpired.
  renewalWire->enqueue(Answer::json(401));

  link->pageDidFinish();
  executor.runUntilIdle();

  EXPECT_FALSE(link->refreshing());
  EXPECT_TRUE(page().calls.empty());
  EXPECT_TRUE(api->needsSignIn.get());
  EXPECT_EQ(api->connectionStatus.get(), kExpired);
}

// Construction.

TEST_F(SessionLinkTest, WithoutADeviceIdentifierTheLinkUsesThisDevicesOwn) {
  makeApi();
  // The device's own installation id is kept under this native keychain entry, and the link
  // returns it as stored, letter case included.
  const KeychainQuery installation{KeychainSchema::native, std::string(test::kBundleId) + ".native", "installation",
                                   ""};
  keychain->put(installation, "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  auto stored = SessionLink::make(executor, api, {std::string(test::kBundleId), std::nullopt}, nullptr, std::nullopt,
                                  keychain);
  EXPECT_EQ(stored->deviceId(), "3F2504E0-4F89-41D3-9A0C-0305E82C3301");

  // With the entry removed, make creates an id, stores it under the same entry and returns it in
  // lower case.
  keychain->remove(installation);
  auto created = SessionLink::make(executor, api, {std::string(test::kBundleId), std::nullopt}, nullptr, std::nullopt,
                                   keychain);
  EXPECT_EQ(keychain->item(installation), created->deviceId());
  EXPECT_EQ(asciiLowercased(created->deviceId()), created->deviceId());
}

}  // namespace
}  // namespace halvo
