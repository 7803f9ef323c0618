// The settings window's delivery check and test notification. Part of PushCoordinator; neither
// contacts the server.

#include <cstddef>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/notifications/push_coordinator.h"
#include "base/cancellation.h"
#include "base/time_text.h"

namespace halvo {

namespace {

// The notification settings' alert styles and alert setting, with the platform's raw values.
constexpr int kBannerStyle = 1;
constexpr int kAlertStyle = 2;
constexpr int kAlertsEnabled = 2;

}  // namespace

std::string PushCoordinator::testNotificationBody(const std::string& time) {
  return "Local test sent at " + time + ".";
}

std::string PushCoordinator::latestIncomingAlertStatus(const std::string& time) {
  return "Latest incoming alert in the notification list: " + time + ".";
}

std::string PushCoordinator::presentationStatusText(int alertStyle, int alertSetting) {
  // Any style other than 1 or 2 reads "No banner style". For example, style 1 with setting 2 gives
  // "Banners enabled.", and with any other setting gives "Banners disabled in system settings."
  std::string text = alertStyle == kBannerStyle  ? "Banners"
                     : alertStyle == kAlertStyle ? "Persistent alerts"
                                                 : "No banner style";
  text += alertSetting == kAlertsEnabled ? " enabled." : " disabled in system settings.";
  return text;
}

Task<void> PushCoordinator::sendTestNotification() { return sendTestTask(shared_from_this()); }

Task<void> PushCoordinator::sendTestTask(std::shared_ptr<PushCoordinator> self) {
  // The permission is read only after the authorization request has finished.
  auto asking = requestAuthorizationTask(self);
  co_await std::move(asking);
  // Without permission nothing is posted, and the status names the missing permission instead of
  // reporting a failure.
  if (self->permission.get() != kAllowed) {
    self->testStatus = std::string(kTestNeedsPermission);
    co_return;
  }

  NotificationContent content;
  content.title = std::string(kTestNotificationTitle);
  // The body carries the local time of sending, so the delivered test shows when it was sent.
  content.body = testNotificationBody(localTimeText(self->executor_.clock().nowMilliseconds()));
  content.sound = true;
  NotificationRequest request{std::string(kTestNotificationIdentifier), std::move(content), NotificationOrigin::local};
  bool sent = false;
  try {
    auto adding = self->platform_.notificationCenter->add(std::move(request));
    co_await std::move(adding);
    sent = true;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    // Any other failure to add the request shows only as the failed-test status, without its
    // detail.
    sent = false;
  }
  self->testStatus = std::string(sent ? kTestSent : kTestFailed);
}

Task<void> PushCoordinator::refreshDeliverySnapshot() { return snapshotTask(shared_from_this()); }

Task<void> PushCoordinator::snapshotTask(std::shared_ptr<PushCoordinator> self) {
  NotificationCenter& center = *self->platform_.notificationCenter;
  auto reading = center.notificationSettings();
  // The settings are awaited before the delivered list is read.
  const NotificationSettings settings = co_await std::move(reading);
  const std::vector<Notification> delivered = center.deliveredNotifications();

  // Remote entries with text are the alerts; the latest wins, the first of equal dates.
  std::size_t alerts = 0;
  std::size_t others = 0;
  const Notification* latest = nullptr;
  for (const Notification& notification : delivered) {
    // Local entries, such as the test notification, are skipped, so only server-delivered entries
    // are counted.
    if (notification.request.origin != NotificationOrigin::remote) continue;
    const NotificationContent& content = notification.request.content;
    // A remote entry with neither title nor body is counted apart from the alerts and is never
    // chosen as the latest.
    if (content.title.empty() && content.body.empty()) {
      ++others;
      continue;
    }
    ++alerts;
    // For example, dates 5, 9, 9 leave the first entry dated 9 as the latest, because only a
    // strictly later date replaces it.
    if (!latest || notification.date > latest->date) latest = &notification;
  }

  // With no remote alert, the receipt status falls back to the fixed no-alerts text.
  self->receiptStatus =
      latest ? latestIncomingAlertStatus(localTimeText(latest->date)) : std::string(kNoIncomingAlerts);
  self->presentationStatus = presentationStatusText(settings.alertStyle, settings.alertSetting);
  // The log holds only counts and the raw setting values, never titles, bodies or identifiers.
  self->log(LogLevel::standard, "Own notification snapshot: " + std::to_string(alerts) + " remote alerts, " +
                                    std::to_string(others) + " other remote entries; alert setting " +
                                    std::to_string(settings.alertSetting) + ", style " +
                                    std::to_string(settings.alertStyle) + ". Contents and identifiers omitted.");
}

}  // namespace halvo
