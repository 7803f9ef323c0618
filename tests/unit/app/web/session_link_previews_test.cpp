/*
 * Tests SessionLink::notificationPreviews, the exchange that reads or sets the message-preview
 * preference by running the notification_previews script on the linked page. Each case builds a
 * fresh link through SetUp, attaches a fake view at kPageUrl and has the API observe kAccount. It
 * then runs the returned task on the manual executor and reads its outcome with errorOf. The tests
 * cover refusals before the script (unready or foreign page, sign-out in progress, account
 * mismatch) and changes that land while the script is pending. They also cover how each answer
 * maps to a value or a NotificationPreferenceError, and what a confirmed change does: a generation
 * bump, removal of the preview keychain item and one more link script.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/notifications/notification_preference_error.h"
#include "app/web/session_link.h"
#include "session_link_fixture.h"

namespace halvo {
namespace {

using nlohmann::json;
using test::errorOf;
using test::FakeSessionPage;
using test::start;
using Outcome = test::FakeSessionPage::Outcome;

// The account the fixture observes; exchanges name it by default, so passing a different identity
// models a request for another account.
const HalvoIdentity kAccount{"user-1", "workspace-1"};

// The message-preview exchange on a linked page: the native side checks the page and the account
// before and after the script, and maps what the script answers.
class SessionLinkPreviewsTest : public test::SessionLinkFixture {
 protected:
  // Called again inside loops to give each case a fresh link, view and observed account; makeLink
  // replaces the previous link.
  void SetUp() override {
    makeLink();
    attachView();
    api->observe(kAccount);
  }

  // A desired of nullopt reads the current value, while true or false asks for a change.
  Task<bool> exchange(std::optional<bool> desired, HalvoIdentity identity = kAccount) {
    return link->notificationPreviews(std::move(identity), desired);
  }
};

TEST_F(SessionLinkPreviewsTest, APageThatIsNotReadyIsRefusedWithoutRunningTheScript) {
  // Each row breaks one readiness rule: a detached view, no URL, a foreign host, a host below the
  // origin or a page still loading; the subdomain row shows that the host must match exactly, not
  // by suffix.
  const UnreadyPage cases[] = {
      {"no page", test::kPageUrl, false, true},
      {"no URL", std::nullopt, false, false},
      {"untrusted", "https://elsewhere.example/", false, false},
      {"subdomain of the origin", "https://eu.app.halvo.example/chat", false, false},
      {"loading", test::kPageUrl, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // kept holds the view because a detach drops the link's reference, and the page's call list
    // must still be checked afterwards.
    std::shared_ptr<test::FakeSessionWebView> kept = makeUnready(c);

    auto reading = start(executor, exchange(std::nullopt));
    executor.runUntilIdle();

    // Every unready page ends as pageUnavailable and leaves the page without any script call.
    EXPECT_EQ(errorOf<NotificationPreferenceError>(reading), NotificationPreferenceError::pageUnavailable());
    EXPECT_TRUE(kept->page->calls.empty());
  }
}

TEST_F(SessionLinkPreviewsTest, TheOriginsHostMatchesInAnyLetterCase) {
  // The host differs from the origin's only in letter case and must still be accepted.
  page().setUrl("https://APP.Halvo.example/settings");
  // scripted queues a single answer for the next script call.
  page().scripted.push_back(Outcome::value({{"state", "ready"}, {"enabled", true}}));

  auto reading = start(executor, exchange(std::nullopt));
  executor.runUntilIdle();

  ASSERT_TRUE(reading.finished());
  EXPECT_EQ(reading.outcome().get(), true);
}

TEST_F(SessionLinkPreviewsTest, ASignOutInProgressIsRefusedAsPageUnavailable) {
  // The sign-out is left running; while it runs, the exchange is refused as pageUnavailable, not
  // accountChanged, and no preview script runs.
  auto signingOut = start(executor, link->signOut());
  executor.runUntilIdle();

  auto reading = start(executor, exchange(std::nullopt));
  executor.runUntilIdle();

  EXPECT_EQ(errorOf<NotificationPreferenceError>(reading), NotificationPreferenceError::pageUnavailable());
  EXPECT_EQ(previewCalls(), 0u);
}

TEST_F(SessionLinkPreviewsTest, AnotherAccountThanTheObservedOneIsRefusedBeforeTheScript) {
  // With observed true, kAccount is observed and the request names workspace-2; with observed
  // false the session is reset, so nothing is observed and even kAccount is refused.
  for (const bool observed : {true, false}) {
    SCOPED_TRACE(observed ? "another account observed" : "no account observed");
    SetUp();
    if (!observed) api->resetSession();

    auto changing = start(executor, exchange(true, observed ? HalvoIdentity{"user-1", "workspace-2"} : kAccount));
    executor.runUntilIdle();

    EXPECT_EQ(errorOf<NotificationPreferenceError>(changing), NotificationPreferenceError::accountChanged());
    // previewCalls counts only notification_previews calls, so zero shows the refusal came before
    // any script.
    EXPECT_EQ(previewCalls(), 0u);
  }
}

TEST_F(SessionLinkPreviewsTest, TheScriptGetsTheAccountAndTheDesiredValue) {
  // The responder answers every call and echoes desired back as enabled, so each change it sees is
  // confirmed.
  page().responder = [](const FakeSessionPage::Call& call) {
    // The links that follow confirmed changes learn nothing.
    if (call.body == scripts::session_link) return Outcome::value(nullptr);
    // A read sends desired as JSON null, which is not Boolean and comes back as enabled false.
    const json desired = call.arguments.value("desired", json());
    return Outcome::value({{"state", "ready"}, {"enabled", desired.is_boolean() ? desired.get<bool>() : false}});
  };
  // Three runs in turn: a read, a change to true and a change to false.
  for (const std::optional<bool> desired : {std::optional<bool>(), std::optional<bool>(true), std::optional(false)}) {
    auto running = start(executor, exchange(desired));
    executor.runUntilIdle();
    ASSERT_TRUE(running.finished());
  }
  ASSERT_EQ(page().calls.size(), 5u);  // two confirmed changes each linked again
  const json identity = {{"id", "user-1"}, {"workspaceId", "workspace-1"}};
  // The identity goes in as id and workspaceId, and a read sends desired as JSON null rather than
  // leaving the key out.
  EXPECT_EQ(page().calls[0].body, scripts::notification_previews);
  EXPECT_EQ(page().calls[0].arguments, (json{{"identity", identity}, {"desired", nullptr}}));
  EXPECT_EQ(page().calls[1].arguments, (json{{"identity", identity}, {"desired", true}}));
  // The link that follows the first confirmed change runs before the next exchange, because each
  // run drains the executor.
  EXPECT_EQ(page().calls[2].body, scripts::session_link);
}

// The page, the native session or the account moves on while the script runs: whatever the script
// did, its answer no longer speaks for the account that asked. The same holds when the view ended
// the call because the page navigated away: the user reads that the account or page changed.
TEST_F(SessionLinkPreviewsTest, AChangeWhileTheScriptRunsEndsAsAccountChangedWithoutARefresh) {
  enum class Change { navigation, nativeReset, otherIdentity, signOut };
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"main frame navigates", Change::navigation},
      {"native session reset", Change::nativeReset},
      {"another identity observed", Change::otherIdentity},
      {"sign-out starts", Change::signOut},
  };
  // Each change is tried both with an answer that would confirm the change and with a
  // navigatedAway failure from the view; both must end the same way.
  const struct {
    const char* name;
    Outcome outcome;
  } endings[] = {
      {"the script answers", Outcome::value({{"state", "ready"}, {"enabled", true}})},
      {"the view ends the call", Outcome::failure("The page navigated away before the script finished.",
                                                  PageCallErrors::kDomain, PageCallErrors::navigatedAway)},
  };
  for (const auto& c : cases) {
    for (const auto& ending : endings) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(ending.name);
      SetUp();
      auto changing = start(executor, exchange(true));
      executor.runUntilIdle();
      // The preview script is pending here, so the change below lands while it runs.
      ASSERT_EQ(page().pendingCount(), 1u);
      std::optional<test::Started<bool>> signingOut;
      switch (c.change) {
        case Change::navigation:
          link->navigationDidStart();
          break;
        case Change::nativeReset:
          api->resetSession();
          api->observe(kAccount);
          break;
        case Change::otherIdentity:
          api->observe({"user-2", "workspace-1"});
          break;
        case Change::signOut:
          // The sign-out task is kept in the optional so it outlives the switch.
          signingOut.emplace(start(executor, link->signOut()));
          executor.runUntilIdle();
          break;
      }
      // The preview item is stored and the generation read after the change, so the checks show
      // that the late answer neither deletes the item nor bumps the generation, as a confirmed
      // change would.
      keychain->put(test::previewItem(), "{}");
      const int generation = link->generation();

      page().answerPending(ending.outcome);
      executor.runUntilIdle();

      EXPECT_EQ(errorOf<NotificationPreferenceError>(changing), NotificationPreferenceError::accountChanged());
      EXPECT_EQ(link->generation(), generation);
      EXPECT_TRUE(keychain->item(test::previewItem()));
      // No link script follows, unlike after a confirmed change.
      EXPECT_EQ(linkCalls(), 0u);
    }
  }
}

TEST_F(SessionLinkPreviewsTest, TheScriptsAnswerIsMappedOntoTheValueOrAnError) {
  // A read takes any Boolean enabled; a change answered with the other value, a non-Boolean or a
  // missing enabled, or an unknown state all end as failed.
  const struct {
    const char* name;
    std::optional<bool> desired;
    json answer;
    std::optional<bool> value;
    std::optional<NotificationPreferenceError> error;
  } cases[] = {
      {"read on", std::nullopt, {{"state", "ready"}, {"enabled", true}}, true, std::nullopt},
      {"read off", std::nullopt, {{"state", "ready"}, {"enabled", false}}, false, std::nullopt},
      {"ready without a Boolean", std::nullopt, {{"state", "ready"}, {"enabled", "true"}}, std::nullopt,
       NotificationPreferenceError::failed()},
      {"ready without a value", std::nullopt, {{"state", "ready"}}, std::nullopt,
       NotificationPreferenceError::failed()},
      {"change answered with the other value", true, {{"state", "ready"}, {"enabled", false}}, std::nullopt,
       NotificationPreferenceError::failed()},
      {"no object", true, nullptr, std::nullopt, NotificationPreferenceError::failed()},
      {"no state", true, json::object(), std::nullopt, NotificationPreferenceError::failed()},
      {"account changed", true, {{"state", "accountChanged"}}, std::nullopt,
       NotificationPreferenceError::accountChanged()},
      {"unsupported", true, {{"state", "unsupported"}}, std::nullopt, NotificationPreferenceError::unsupported()},
      {"busy", false, {{"state", "busy"}}, std::nullopt, NotificationPreferenceError::busy()},
      {"failed", false, {{"state", "failed"}}, std::nullopt, NotificationPreferenceError::failed()},
      {"unknown state", false, {{"state", "later"}}, std::nullopt, NotificationPreferenceError::failed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    keychain->put(test::previewItem(), "{}");
    const int generation = link->generation();
    // The answer is queued on the fresh page before the exchange starts, so the script gets it.
    page().scripted.push_back(Outcome::value(c.answer));

    auto running = start(executor, exchange(c.desired));
    executor.runUntilIdle();

    // Each row sets exactly one of error and value, so value is read only when no error is
    // expected.
    if (c.error) {
      EXPECT_EQ(errorOf<NotificationPreferenceError>(running), *c.error);
    } else {
      ASSERT_TRUE(running.finished());
      EXPECT_EQ(running.outcome().get(), *c.value);
    }
    // Only a confirmed change moves anything; none of these is one.
    EXPECT_EQ(link->generation(), generation);
    EXPECT_TRUE(keychain->item(test::previewItem()));
    EXPECT_EQ(linkCalls(), 0u);
  }
}

TEST_F(SessionLinkPreviewsTest, AConfirmedChangeDropsThePreviewContextAndTheLinkInFlightAndLinksAgain) {
  // A link is started first so that one is in flight when the preview change is confirmed.
  link->pageDidFinish();
  executor.runUntilIdle();
  ASSERT_EQ(linkCalls(), 1u);
  keychain->put(test::previewItem(), "{}");
  const int generation = link->generation();

  // The page already has the value asked for: still a confirmed change.
  page().scripted.push_back(Outcome::value({{"state", "ready"}, {"enabled", false}}));
  auto changing = start(executor, exchange(false));
  executor.runUntilIdle();
  ASSERT_TRUE(changing.finished());
  EXPECT_EQ(changing.outcome().get(), false);
  // A confirmed change bumps the generation by one and deletes the preview item from the keychain.
  EXPECT_EQ(link->generation(), generation + 1);
  EXPECT_EQ(keychain->item(test::previewItem()), std::nullopt);

  // The link that was running answers for the old preferences: dropped, and a new link starts.
  page().answerPending(Outcome::value(connected(plainSession())));
  // The old link's connected answer is not adopted, since no session follows it, and a second link
  // call starts.
  executor.runUntilIdle();
  EXPECT_EQ(api->session.get(), std::nullopt);
  EXPECT_EQ(linkCalls(), 2u);
}

TEST_F(SessionLinkPreviewsTest, TheScriptsOwnFailureIsThrownUnchanged) {
  // A failing script call comes back as a PageScriptError keeping its domain, code and message,
  // not mapped onto a NotificationPreferenceError.
  page().scripted.push_back(Outcome::failure("ReferenceError: Can't find variable: identity", "WebKitJavascriptError", 699));

  auto reading = start(executor, exchange(std::nullopt));
  executor.runUntilIdle();

  const std::optional<PageScriptError> error = errorOf<PageScriptError>(reading);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "WebKitJavascriptError");
  EXPECT_EQ(error->code(), 699);
  EXPECT_STREQ(error->what(), "ReferenceError: Can't find variable: identity");
}

}  // namespace
}  // namespace halvo
