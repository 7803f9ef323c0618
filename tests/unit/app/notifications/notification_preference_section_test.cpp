/*
 * Tests how NotificationPreferenceSection turns the state of NotificationPreferenceSettings into
 * the rows of a preferences panel. The switch appears only once the preference is known. The check
 * button appears only while the preference is unknown and nothing runs. A running exchange shows
 * progress and makes the switch insensitive. Each fixture builds settings over a stubbed page
 * exchange for an observed account, and show() makes a section on the same executor; tests answer
 * or fail the stub's pending call and run the executor before reading rows.
 */
#include "app/notifications/notification_preference_section.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "../native/native_api_fixture.h"
#include "app/notifications/notification_preference_error.h"
#include "support/preference_exchange_stub.h"

namespace halvo {
namespace {

using Rows = NotificationPreferenceSection::Rows;

const HalvoIdentity kAccount{"user-1", "workspace-1"};

// The rows while the preference is unknown and nothing runs: only the button that reads it.
const Rows kUnknownRows{.showsSwitch = false,
                        .switchOn = false,
                        .switchSensitive = true,
                        .showsProgress = false,
                        .status = "",
                        .showsCheckButton = true};

class NotificationPreferenceSectionTest : public test::NativeApiFixture {
 protected:
  // The account is observed before settings are made, so exchanges run for kAccount.
  NotificationPreferenceSectionTest() {
    makeApi();
    api->observe(kAccount);
    settings = NotificationPreferenceSettings::make(api, stub.exchange());
  }
  ~NotificationPreferenceSectionTest() override {
    section.reset();
    settings.reset();
  }

  void show() { section = NotificationPreferenceSection::make(executor, settings); }
  // Rows are read through the section's observable, so they reflect the settings at the moment of
  // the call without a new show().
  const Rows& rows() const { return section->rows.get(); }

  test::PreferenceExchangeStub stub;
  std::shared_ptr<NotificationPreferenceSettings> settings;
  std::shared_ptr<NotificationPreferenceSection> section;
};

TEST_F(NotificationPreferenceSectionTest, BeforeThePreferenceIsKnownOnlyTheCheckButtonShows) {
  show();
  EXPECT_EQ(rows(), kUnknownRows);

  section->checkPressed();
  executor.runUntilIdle();
  ASSERT_EQ(stub.calls.size(), 1u);
  // A check sends a read, with no desired value.
  EXPECT_EQ(stub.calls[0].desired, std::nullopt);
  // While the read runs only the progress row shows and the check button is hidden.
  EXPECT_EQ(rows(), (Rows{.showsSwitch = false,
                          .switchOn = false,
                          .switchSensitive = false,
                          .showsProgress = true,
                          .status = "",
                          .showsCheckButton = false}));

  stub.answer(true);
  executor.runUntilIdle();
  // A first read leaves the status empty and swaps the check button for the switch.
  EXPECT_EQ(rows(), (Rows{.showsSwitch = true,
                          .switchOn = true,
                          .switchSensitive = true,
                          .showsProgress = false,
                          .status = "",
                          .showsCheckButton = false}));
}

TEST_F(NotificationPreferenceSectionTest, WithNobodySignedInTheCheckShowsWhyAndTheSwitchStaysHidden) {
  api->resetSession();
  show();
  section->checkPressed();
  executor.runUntilIdle();

  // With no session no call is made; the check button stays, and the status carries the settings'
  // page-unavailable sentence.
  EXPECT_TRUE(stub.calls.empty());
  EXPECT_FALSE(rows().showsSwitch);
  EXPECT_TRUE(rows().showsCheckButton);
  EXPECT_EQ(rows().status, "Sign in to Halvo and wait for it to finish loading, then try again.");
}

TEST_F(NotificationPreferenceSectionTest, TheSwitchStartsAtThePreferenceAsLastRead) {
  // The section starts from what settings already hold and follows later changes to enabled
  // without an executor run.
  settings->enabled = true;
  show();
  EXPECT_TRUE(section->displayed());
  EXPECT_TRUE(rows().showsSwitch);
  EXPECT_TRUE(rows().switchOn);

  settings->enabled = false;
  EXPECT_FALSE(rows().switchOn);
}

// While a change runs the switch keeps the user's position, disabled, with the progress row;
// afterwards it shows the preference as read back.
TEST_F(NotificationPreferenceSectionTest, AChangeFromTheSwitchEndsWithThePreferenceAsReadBack) {
  const struct {
    const char* name;
    bool answer;
    bool fails;
    bool switchOn;
    const char* status;
  } cases[] = {
      {"the change took", true, false, true, "New alerts can show sender names and message text."},
      {"the page kept the old value", false, false, false, "Halvo couldn’t update message previews. Try again."},
      {"the page refused", false, true, false, "Close the open dialog in Halvo, then try changing message previews again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case clears the settings and starts from a known off value with a fresh section.
    settings->reset();
    settings->enabled = false;
    show();

    section->switchChanged(true);
    executor.runUntilIdle();
    EXPECT_TRUE(section->updating());
    EXPECT_EQ(rows(), (Rows{.showsSwitch = true,
                            .switchOn = true,
                            .switchSensitive = false,
                            .showsProgress = true,
                            .status = "",
                            .showsCheckButton = false}));
    // The switch's new position is sent as the desired value.
    ASSERT_EQ(stub.calls.back().desired, std::optional<bool>(true));

    // A second move while the change runs is ignored.
    section->switchChanged(false);
    executor.runUntilIdle();
    EXPECT_TRUE(rows().switchOn);
    // Still one pending call: the second move neither started an exchange nor moved the switch.
    EXPECT_EQ(stub.pendingCount(), 1u);

    if (c.fails) {
      stub.fail(std::make_exception_ptr(NotificationPreferenceError::busy()));
    } else {
      stub.answer(c.answer);
    }
    executor.runUntilIdle();

    EXPECT_FALSE(section->updating());
    // Afterwards the switch shows what the settings hold; a contradicting or refusing page leaves
    // it off, with the matching sentence as status.
    EXPECT_EQ(rows(), (Rows{.showsSwitch = true,
                            .switchOn = c.switchOn,
                            .switchSensitive = true,
                            .showsProgress = false,
                            .status = c.status,
                            .showsCheckButton = false}));
  }
}

TEST_F(NotificationPreferenceSectionTest, AnIdentityChangeDuringAChangeHidesTheSwitchAndClearsEverything) {
  settings->enabled = true;
  show();
  section->switchChanged(false);
  executor.runUntilIdle();

  // The settings are reset while the call is pending, so the late answer is dropped and the rows
  // return to the unknown state.
  settings->reset();
  stub.answer(false);
  executor.runUntilIdle();

  EXPECT_EQ(rows(), kUnknownRows);
}

}  // namespace
}  // namespace halvo
