/*
 * Tests SettingsWindow's rows and buttons against the AppRuntimeFixture's runtime and a
 * FakeUpdates service. open builds the runtime and views and makes the window with the current
 * `updates`, so a case swaps the service or sets the bridge before opening. Rows is a published
 * snapshot that follows the runtime's published texts and the update service's flags. Button
 * actions are checked through the counters they leave on the fakes.
 */
#include "app/shell/settings_window.h"

#include <gtest/gtest.h>

#include <string>

#include "../app_runtime_fixture.h"

namespace halvo {
namespace {

// An update service whose flags and answers a test sets.
class FakeUpdates final : public SoftwareUpdates {
 public:
  bool enabled() const override { return on; }
  Published<bool>& canCheck() override { return canCheck_; }
  Published<bool>& automaticallyChecks() override { return automatic_; }
  void checkOnLaunch() override { ++launchChecks; }
  void checkForUpdates() override { ++checks; }
  // Every request is counted. With follows false the stored flag stays unchanged, so a test can
  // show the row displays the service's value rather than the one requested.
  void setAutomaticallyChecks(bool value) override {
    ++switches;
    if (follows) automatic_ = value;
  }

  bool on = true;
  bool follows = true;
  int launchChecks = 0;
  int checks = 0;
  int switches = 0;
  Published<bool> canCheck_{true};
  Published<bool> automatic_{false};
};

class SettingsWindowTest : public test::AppRuntimeFixture {
 protected:
  void open() {
    makeRuntime();
    attachViews();
    settings = SettingsWindow::make(runtime, updates);
  }

  ~SettingsWindowTest() override { settings.reset(); }

  std::shared_ptr<FakeUpdates> updates = std::make_shared<FakeUpdates>();
  std::shared_ptr<SettingsWindow> settings;
};

TEST_F(SettingsWindowTest, RowsShowThePublishedValuesAndFollowThem) {
  open();
  const SettingsWindow::Rows& rows = settings->rows.get();
  EXPECT_EQ(rows.permission, "Not requested");
  EXPECT_EQ(rows.connectionStatus, "Sign in to connect this device.");
  EXPECT_EQ(rows.deliveryStatus, "Waiting for push registration.");
  // Empty texts have no row.
  EXPECT_EQ(rows.testStatus, "");
  EXPECT_EQ(rows.receiptStatus, "");
  EXPECT_EQ(rows.presentationStatus, "");

  // Setting the runtime's published values updates the rows without any call on the window.
  runtime->push->receiptStatus = "Latest incoming alert in the notification list: 10:00";
  runtime->api->connectionStatus = "Device connected.";
  EXPECT_EQ(settings->rows.get().receiptStatus, "Latest incoming alert in the notification list: 10:00");
  EXPECT_EQ(settings->rows.get().connectionStatus, "Device connected.");
}

TEST_F(SettingsWindowTest, NotificationButtonsAreInsensitiveWithNativeIntegrationOff) {
  const struct {
    const char* name;
    std::optional<std::string> bridge;
    bool sensitive;
  } cases[] = {{"on", std::nullopt, true}, {"empty", "", true}, {"off", "0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setBridge(c.bridge);
    open();
    EXPECT_EQ(settings->rows.get().notificationButtonsSensitive, c.sensitive);
    settings->enableNotifications();
    executor.runUntilIdle();
    // Enabling either shows a prompt or moves the permission away from "Not requested"; with "0"
    // neither happens. A fresh center is set for the next case.
    EXPECT_EQ(center->promptsShown > 0 || runtime->push->permission.get() != "Not requested", c.sensitive);
    center = std::make_shared<test::FakeNotificationCenter>();
  }
}

TEST_F(SettingsWindowTest, UpdateControlsActOnlyWhileUpdatesAreOn) {
  const struct {
    const char* name;
    bool on;
    bool canCheck;
    int checks;
    int switches;
  } cases[] = {
      {"on and ready", true, true, 1, 1},
      {"on but no check can start", true, false, 0, 1},
      {"off by configuration", false, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updates = std::make_shared<FakeUpdates>();
    updates->on = c.on;
    updates->canCheck_ = c.canCheck;
    open();
    EXPECT_EQ(settings->rows.get().automaticChecksSensitive, c.on);
    // The check button's sensitivity follows canCheck alone. In the off case it is sensitive, yet
    // the check still never reaches the service.
    EXPECT_EQ(settings->rows.get().checkForUpdatesSensitive, c.canCheck);
    settings->checkForUpdates();
    settings->setAutomaticallyChecks(true);
    EXPECT_EQ(updates->checks, c.checks);
    EXPECT_EQ(updates->switches, c.switches);
    EXPECT_EQ(settings->rows.get().automaticChecksOn, c.on);
  }
}

TEST_F(SettingsWindowTest, TheSwitchShowsTheServicesOwnValue) {
  updates->follows = false;
  open();
  settings->setAutomaticallyChecks(true);
  EXPECT_FALSE(settings->rows.get().automaticChecksOn);
}

TEST_F(SettingsWindowTest, EachShowingReadsTheMessagePreviewSettingAgain) {
  open();
  runtime->api->install(plainSession(kUser), false);
  runtime->api->observe(kUser);
  executor.runUntilIdle();
  const std::size_t before = view->page->calls.size();
  // Each showing runs one more page function, and the preview setting stays busy while it is
  // pending. Abandoning the call afterwards releases the page.
  settings->shown();
  executor.runUntilIdle();
  EXPECT_EQ(view->page->calls.size(), before + 1);
  EXPECT_TRUE(runtime->previewSettings->busy.get());
  view->page->abandonPending();
}

}  // namespace
}  // namespace halvo
