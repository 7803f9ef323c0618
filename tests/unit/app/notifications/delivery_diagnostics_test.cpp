/*
 * Tests the delivery diagnostics of PushCoordinator against a fake notification center and a
 * recording logger. It covers posting the local test notification, the test status after each
 * authorization outcome, the receipt and log line built from the delivered notification list, and
 * the presentation status. Times are formatted in UTC with en_GB conventions, giving 24-hour
 * HH:MM:SS.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/notifications/push_coordinator.h"
#include "push_coordinator_fixture.h"
#include "support/icu_time_defaults.h"

namespace halvo {
namespace {

using test::FakeNotificationCenter;
using test::RecordingLogger;
using Prompt = FakeNotificationCenter::PromptAnswer;

// The virtual clock starts at 2027-01-15 08:00:00 UTC.
constexpr double kStart = 1'800'000'000'000.0;

// SetUp builds the coordinator once; tests that swap the center call makeCoordinator again so it
// uses the new one.
class DeliveryDiagnosticsTest : public test::PushCoordinatorFixture {
 protected:
  void SetUp() override { makeCoordinator(); }

  // Runs the task to completion on the fixture's executor. Results are then read from the status
  // texts, since the task itself must succeed.
  void run(Task<void> task) {
    auto outcome = test::runTask(executor, std::move(task));
    EXPECT_TRUE(outcome.succeeded());
  }

  // Builds a delivered notification with a fresh random identifier; date is in milliseconds on the
  // fixture's virtual clock.
  static Notification shown(NotificationOrigin origin, double date, std::string title, std::string body) {
    Notification notification;
    notification.request.identifier = Uuid::random().upperString();
    notification.request.origin = origin;
    notification.request.content.title = std::move(title);
    notification.request.content.body = std::move(body);
    notification.date = date;
    return notification;
  }

  // A member, so the time defaults hold for the whole lifetime of each test.
  const test::IcuTimeDefaults timeFormat{"en_GB", "UTC"};
};

TEST_F(DeliveryDiagnosticsTest, TheTestNotificationIsPostedUnderItsFixedIdentifier) {
  center->settings.authorizationStatus = authorization::authorized;
  run(push->sendTestNotification());
  // After 65 s the second body reads 08:01:05, one minute five seconds after the first.
  executor.advance(std::chrono::seconds(65));
  run(push->sendTestNotification());

  ASSERT_EQ(center->added.size(), 2u);
  for (const NotificationRequest& request : center->added) {
    // Both posts reuse one identifier, so a repeated test replaces the earlier alert rather than
    // adding another.
    EXPECT_EQ(request.identifier, "halvo-notification-test");
    EXPECT_EQ(request.origin, NotificationOrigin::local);
    EXPECT_EQ(request.content.title, "Vantrel Halvo notification test");
    EXPECT_TRUE(request.content.sound);
    EXPECT_EQ(request.content.userInfo, nlohmann::json::object());
    EXPECT_EQ(request.content.imagePath, std::nullopt);
  }
  EXPECT_EQ(center->added[0].content.body, "Local test sent at 08:00:00.");
  EXPECT_EQ(center->added[1].content.body, "Local test sent at 08:01:05.");
  EXPECT_EQ(push->testStatus.get(),
            "Test sent. Check for the Halvo alert; Focus and system settings control its presentation.");
  // The test notification is local only; nothing goes to the server.
  EXPECT_TRUE(wire->requests().empty());
}

TEST_F(DeliveryDiagnosticsTest, TheTestStatusTellsHowTheTestEnded) {
  const struct {
    const char* name;
    int status;
    std::optional<Prompt> prompt;
    bool addFails;
    int prompts;
    std::size_t added;
    const char* text;
  } cases[] = {
      {"not asked, then allowed", authorization::notDetermined, Prompt::allow(), false, 1, 1,
       "Test sent. Check for the Halvo alert; Focus and system settings control its presentation."},
      {"not asked, then refused", authorization::notDetermined, Prompt::refuse(), false, 1, 0,
       "Allow Halvo notifications in system settings first."},
      {"the prompt fails", authorization::notDetermined,
       Prompt::fail(PlatformError("com.vantrel.Halvo.Notifications", 2, "The prompt is not available.")), false, 1,
       0, "Allow Halvo notifications in system settings first."},
      {"refused before", authorization::denied, std::nullopt, false, 0, 0,
       "Allow Halvo notifications in system settings first."},
      {"no notification service", authorization::ephemeral, std::nullopt, false, 0, 1,
       "Test sent. Check for the Halvo alert; Focus and system settings control its presentation."},
      {"the service refuses it", authorization::authorized, std::nullopt, true, 0, 1,
       "The test notification could not be sent. Try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh center per case resets its counters, and makeCoordinator below binds the coordinator
    // to it.
    center = std::make_shared<FakeNotificationCenter>();
    center->settings.authorizationStatus = c.status;
    if (c.prompt) center->promptAnswers.push_back(*c.prompt);
    if (c.addFails) {
      center->addFailure =
          PlatformError("com.vantrel.Halvo.Notifications", 3, "The notification service refused the notification.");
    }
    makeCoordinator();

    run(push->sendTestNotification());

    EXPECT_EQ(center->promptsShown, c.prompts);
    EXPECT_EQ(center->added.size(), c.added);
    EXPECT_EQ(push->testStatus.get(), c.text);
  }
}

TEST_F(DeliveryDiagnosticsTest, TheReceiptNamesTheLatestRemoteAlertStillShown) {
  using enum NotificationOrigin;
  // kStart is in milliseconds, so adding 3,600,000 and 7,200,000 gives one and two hours later,
  // shown as 09:00:00 and 10:00:00.
  const double nine = kStart + 3'600'000;
  const double ten = kStart + 7'200'000;
  const struct {
    const char* name;
    std::vector<Notification> delivered;
    const char* receipt;
    const char* logged;
  } cases[] = {
      {"nothing shown", {}, "The notification list currently has no incoming message alerts from Halvo.",
       "Own notification snapshot: 0 remote alerts, 0 other remote entries; alert setting 2, style 1. Contents and "
       "identifiers omitted."},
      {"local alerts and the test notification are not counted",
       {shown(local, ten, "Alice", "Hi"), shown(local, ten, "Vantrel Halvo notification test", "Local test sent")},
       "The notification list currently has no incoming message alerts from Halvo.",
       "Own notification snapshot: 0 remote alerts, 0 other remote entries; alert setting 2, style 1. Contents and "
       "identifiers omitted."},
      {"a remote entry without text is no alert",
       {shown(remote, ten, "", ""), shown(remote, nine, "", "Hi")},
       "Latest incoming alert in the notification list: 09:00:00.",
       "Own notification snapshot: 1 remote alerts, 1 other remote entries; alert setting 2, style 1. Contents and "
       "identifiers omitted."},
      {"the latest wins wherever it stands",
       {shown(remote, nine, "A", ""), shown(remote, ten + 1'000, "B", ""), shown(remote, ten, "C", "")},
       "Latest incoming alert in the notification list: 10:00:01.",
       "Own notification snapshot: 3 remote alerts, 0 other remote entries; alert setting 2, style 1. Contents and "
       "identifiers omitted."},
  };
  // Authorized, alert setting 2, style 1: the values echoed in every log line and giving the
  // banner status.
  center->settings = NotificationSettings{authorization::authorized, 2, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so each case's log holds exactly its own snapshot line.
    log->entries.clear();
    center->delivered = c.delivered;
    run(push->refreshDeliverySnapshot());

    EXPECT_EQ(push->receiptStatus.get(), c.receipt);
    EXPECT_EQ(push->presentationStatus.get(), "Banners enabled.");
    EXPECT_EQ(log->entries, (std::vector<RecordingLogger::Entry>{{LogLevel::standard, c.logged}}));
  }
  // The log carries counts and settings only, never notification contents.
  EXPECT_FALSE(log->mentions("Alice"));
}

TEST_F(DeliveryDiagnosticsTest, ThePresentationStatusJoinsStyleAndSetting) {
  const struct {
    int style;
    int setting;
    const char* text;
  } cases[] = {
      {1, 2, "Banners enabled."},
      {2, 2, "Persistent alerts enabled."},
      {0, 2, "No banner style enabled."},
      {7, 2, "No banner style enabled."},
      {1, 1, "Banners disabled in system settings."},
      {0, 0, "No banner style disabled in system settings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    center->settings.alertStyle = c.style;
    center->settings.alertSetting = c.setting;
    run(push->refreshDeliverySnapshot());
    EXPECT_EQ(push->presentationStatus.get(), c.text);
  }
  // Reading settings never contacts the server.
  EXPECT_TRUE(wire->requests().empty());
}

}  // namespace
}  // namespace halvo
