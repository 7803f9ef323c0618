/*
 * Tests NotificationPreferenceSettings, which reads or changes a page-side preference through an
 * exchange and publishes the outcome as observable enabled, message and busy values.
 * update(nullopt) reads and update(bool) asks for that value; a second update while one runs does
 * nothing, and a page answer that contradicts the request counts as a failure. A reset, a new
 * native session or another observed identity makes a pending answer stale, and the tests show it
 * is then dropped. NotificationPreferenceError cases map to fixed sentences, while other
 * exceptions show their own what() text. The stub holds each call pending until a test answers or
 * fails it.
 */
#include "app/notifications/notification_preference_settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "../native/native_api_fixture.h"
#include "app/notifications/notification_preference_error.h"
#include "support/preference_exchange_stub.h"

namespace halvo {
namespace {

using test::start;

const HalvoIdentity kAccount{"user-1", "workspace-1"};

// The message after a successful exchange that ends enabled; kHidden is its disabled counterpart.
constexpr const char* kShown = "New alerts can show sender names and message text.";
constexpr const char* kHidden = "Message previews are hidden in new alerts.";
// Shown when the page answers a change with the other value.
constexpr const char* kFailed = "Halvo couldn’t update message previews. Try again.";
// The same sentence as pageUnavailable(), so the no-session path and that error read alike.
constexpr const char* kPageUnavailable = "Sign in to Halvo and wait for it to finish loading, then try again.";

class NotificationPreferenceSettingsTest : public test::NativeApiFixture {
 protected:
  NotificationPreferenceSettingsTest() {
    makeApi();
    api->observe(kAccount);
    settings = NotificationPreferenceSettings::make(api, stub.exchange());
  }
  ~NotificationPreferenceSettingsTest() override { settings.reset(); }

  // Runs one exchange to its end with the page answering `answer`.
  void exchange(std::optional<bool> desired, bool answer) {
    // The first run lets update reach the stub, so the following answer has a pending call to
    // settle.
    auto running = start(executor, settings->update(desired));
    executor.runUntilIdle();
    stub.answer(answer);
    executor.runUntilIdle();
    ASSERT_TRUE(running.finished());
  }

  test::PreferenceExchangeStub stub;
  std::shared_ptr<NotificationPreferenceSettings> settings;
};

TEST(NotificationPreferenceErrorTest, EveryCaseHasItsSentence) {
  const struct {
    NotificationPreferenceError error;
    const char* sentence;
  } cases[] = {
      {NotificationPreferenceError::pageUnavailable(), kPageUnavailable},
      {NotificationPreferenceError::accountChanged(), "Your Halvo account changed. Reopen this panel and try again."},
      {NotificationPreferenceError::unsupported(),
       "Open Halvo’s settings gear → Notifications to change message previews."},
      {NotificationPreferenceError::busy(), "Close the open dialog in Halvo, then try changing message previews again."},
      {NotificationPreferenceError::failed(), kFailed},
  };
  for (const auto& c : cases) {
    // what() gives the sentence for each case.
    EXPECT_STREQ(c.error.what(), c.sentence);
  }
  // Errors compare equal by case.
  EXPECT_EQ(NotificationPreferenceError::busy(), NotificationPreferenceError::busy());
  EXPECT_FALSE(NotificationPreferenceError::busy() == NotificationPreferenceError::failed());
}

TEST_F(NotificationPreferenceSettingsTest, ASecondUpdateWhileOneRunsReturnsAtOnceAndChangesNothing) {
  auto first = start(executor, settings->update(true));
  executor.runUntilIdle();
  // busy is set while the first exchange awaits its answer.
  ASSERT_TRUE(settings->busy.get());
  const int generation = settings->generation();

  auto second = start(executor, settings->update(false));
  executor.runUntilIdle();
  // The second update returns without waiting, sends no call, and leaves generation and busy as
  // the first exchange set them.
  EXPECT_TRUE(second.finished());
  EXPECT_EQ(stub.calls.size(), 1u);
  EXPECT_EQ(settings->generation(), generation);
  EXPECT_TRUE(settings->busy.get());

  stub.answer(true);
  executor.runUntilIdle();
  // The first exchange's answer still applies normally.
  EXPECT_EQ(settings->enabled.get(), true);
  EXPECT_EQ(settings->message.get(), kShown);
  EXPECT_FALSE(settings->busy.get());
}

TEST_F(NotificationPreferenceSettingsTest, WithNobodySignedInACheckSaysSoWithoutAnExchange) {
  settings->enabled = true;
  api->resetSession();

  auto checking = start(executor, settings->update(std::nullopt));
  executor.runUntilIdle();

  EXPECT_TRUE(checking.finished());
  EXPECT_TRUE(stub.calls.empty());
  // Without a session the previously known value is cleared rather than kept, and the generation
  // stays 0.
  EXPECT_EQ(settings->enabled.get(), std::nullopt);
  EXPECT_EQ(settings->message.get(), kPageUnavailable);
  EXPECT_FALSE(settings->busy.get());
  EXPECT_EQ(settings->generation(), 0);
}

TEST_F(NotificationPreferenceSettingsTest, AChangeShowsWhatThePageAnswered) {
  const struct {
    const char* name;
    bool desired;
    bool answer;
    std::optional<bool> enabled;
    const char* message;
    bool error;
  } cases[] = {
      {"turned on", true, true, true, kShown, false},
      {"turned off", false, false, false, kHidden, false},
      {"on answered off", true, false, std::nullopt, kFailed, true},
      {"off answered on", false, true, std::nullopt, kFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings->reset();
    // A mismatch between desired and answer leaves enabled unknown and marks the result as an
    // error.
    exchange(c.desired, c.answer);
    // The call carries the observed identity.
    EXPECT_EQ(stub.calls.back().identity, kAccount);
    EXPECT_EQ(stub.calls.back().desired, c.desired);
    EXPECT_EQ(settings->enabled.get(), c.enabled);
    EXPECT_EQ(settings->message.get(), c.message);
    EXPECT_EQ(settings->lastResultWasError(), c.error);
    EXPECT_FALSE(settings->busy.get());
  }
}

TEST_F(NotificationPreferenceSettingsTest, AChangeClearsTheMessageWhileItRuns) {
  // A first read sets enabled to false, so the next read only confirms it.
  exchange(std::nullopt, false);
  settings->message = "an earlier message";

  auto reading = start(executor, settings->update(std::nullopt));
  executor.runUntilIdle();
  // A read that confirms the shown value keeps the earlier message while it runs.
  EXPECT_EQ(settings->message.get(), "an earlier message");
  stub.answer(false);
  executor.runUntilIdle();

  auto changing = start(executor, settings->update(true));
  executor.runUntilIdle();
  // A change clears the message as soon as it starts, before any answer.
  EXPECT_EQ(settings->message.get(), "");
  EXPECT_TRUE(settings->busy.get());
  stub.answer(true);
  executor.runUntilIdle();
}

// A re-read keeps the message when it only confirms what is shown, and clears it when the value
// is new or the last exchange failed.
TEST_F(NotificationPreferenceSettingsTest, AReReadClearsTheMessageOnlyWhenThereIsSomethingNewToShow) {
  const struct {
    const char* name;
    std::optional<bool> shown;
    bool lastFailed;
    bool answer;
    const char* message;
  } cases[] = {
      {"first read", std::nullopt, false, true, ""},
      {"same value", true, false, true, kShown},
      {"new value", true, false, false, ""},
      {"same value after a failure", true, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings->reset();
    // A successful change to the shown value sets enabled and its sentence.
    if (c.shown) exchange(*c.shown, *c.shown);
    // Asking for the opposite while the page answers the shown value forces a failed result before
    // the re-read.
    if (c.lastFailed) exchange(!*c.shown, *c.shown);
    ASSERT_EQ(settings->lastResultWasError(), c.lastFailed);
    // With nothing read yet, a message is set so that its clearing is visible.
    if (!c.shown) settings->message = kShown;

    exchange(std::nullopt, c.answer);

    // In every case the re-read answer becomes the value and clears the error flag.
    EXPECT_EQ(settings->enabled.get(), c.answer);
    EXPECT_EQ(settings->message.get(), c.message);
    EXPECT_FALSE(settings->lastResultWasError());
  }
}

TEST_F(NotificationPreferenceSettingsTest, AFailedExchangeShowsTheErrorsSentenceAndKeepsTheValue) {
  const struct {
    const char* name;
    std::exception_ptr error;
    const char* message;
  } cases[] = {
      {"busy page", std::make_exception_ptr(NotificationPreferenceError::busy()),
       "Close the open dialog in Halvo, then try changing message previews again."},
      {"another error", std::make_exception_ptr(std::runtime_error("The web view went away.")),
       "The web view went away."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings->reset();
    // A successful read first sets enabled to true.
    exchange(std::nullopt, true);

    auto changing = start(executor, settings->update(false));
    executor.runUntilIdle();
    // The failure ends the change: enabled keeps its earlier true and the message is the error's
    // what(), for a NotificationPreferenceError and for a plain runtime_error alike.
    stub.fail(c.error);
    executor.runUntilIdle();

    EXPECT_TRUE(changing.finished());
    EXPECT_EQ(settings->enabled.get(), true);
    EXPECT_EQ(settings->message.get(), c.message);
    EXPECT_TRUE(settings->lastResultWasError());
    EXPECT_FALSE(settings->busy.get());
  }
}

// The account or the native session moves on while an exchange runs; its answer, or its failure,
// belongs to the account that is gone.
TEST_F(NotificationPreferenceSettingsTest, AnAnswerAfterAResetOrAnAccountChangeIsDropped) {
  enum class Change { reset, nativeSession, identity };
  const struct {
    const char* name;
    Change change;
    bool fails;
  } cases[] = {
      {"reset by an identity change", Change::reset, false},
      {"reset, then a failure", Change::reset, true},
      {"native session moved", Change::nativeSession, false},
      {"another account observed", Change::identity, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings->reset();
    // Restores the identity that the previous case may have changed.
    api->observe(kAccount);
    auto changing = start(executor, settings->update(true));
    executor.runUntilIdle();
    switch (c.change) {
      case Change::reset:
        settings->reset();
        break;
      case Change::nativeSession:
        // The same account but a newly installed native session, which alone makes the pending
        // answer stale.
        api->install(plainSession(kAccount), false);
        break;
      case Change::identity:
        api->observe({"user-2", "workspace-1"});
        break;
    }
    // Captured right after the change, before the stale result arrives: a reset clears busy at
    // once.
    const bool busy = settings->busy.get();

    if (c.fails) {
      stub.fail(std::make_exception_ptr(NotificationPreferenceError::failed()));
    } else {
      stub.answer(true);
    }
    executor.runUntilIdle();

    EXPECT_TRUE(changing.finished());
    // Whether answered or failed, the stale result leaves no value, message or error flag behind.
    EXPECT_EQ(settings->enabled.get(), std::nullopt);
    EXPECT_EQ(settings->message.get(), "");
    EXPECT_FALSE(settings->lastResultWasError());
    // After a reset nothing runs any more; otherwise the exchange of this generation has ended.
    EXPECT_FALSE(settings->busy.get());
    if (c.change == Change::reset) {
      EXPECT_FALSE(busy);
    }
  }
}

TEST_F(NotificationPreferenceSettingsTest, AnExchangeThatOutlivesAResetLeavesTheNewExchangeBusy) {
  auto first = start(executor, settings->update(true));
  executor.runUntilIdle();
  settings->reset();
  auto second = start(executor, settings->update(std::nullopt));
  executor.runUntilIdle();
  // The pre-reset change is still pending next to the read started after the reset.
  ASSERT_EQ(stub.pendingCount(), 2u);

  // The stub settles pending calls oldest first, so this answers the pre-reset change; it is
  // dropped and does not clear busy for the newer read.
  stub.answer(true);
  executor.runUntilIdle();
  EXPECT_TRUE(settings->busy.get());
  EXPECT_EQ(settings->enabled.get(), std::nullopt);

  // The newer read's answer is applied and ends busy.
  stub.answer(false);
  executor.runUntilIdle();
  EXPECT_FALSE(settings->busy.get());
  EXPECT_EQ(settings->enabled.get(), false);
}

}  // namespace
}  // namespace halvo
