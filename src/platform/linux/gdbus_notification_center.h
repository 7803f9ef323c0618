#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "platform/linux/glib_executor.h"
#include "platform/linux/glib_ptr.h"
#include "platform/notification_center.h"
#include "platform/user_defaults.h"

namespace halvo {

// The desktop's notification service (org.freedesktop.Notifications) through GDBus.
//
// Posting: `Notify` with the action "default" ("Open"), the hints desktop-entry, category
// "im.received", image-path (a file URI) and, when the notification plays a sound, sound-name
// "message-new-instant". The summary is the title; the body is the subtitle's line followed by the
// body, escaped when the service reads markup. Each notification goes to the unique name that
// answered for the service at that moment, and a request identifier posted again replaces the
// earlier notification.
//
// Taps: only `ActionInvoked(id, "default")` sent by the unique name that our notification went to,
// for an id we posted, counts; anyone on the bus can emit a signal with the service's interface,
// and that is no tap of the user's. An `ActivationToken` from the same sender is handed on with
// the tap. `NotificationClosed` from it removes the notification from the registry.
//
// The registry follows the service: when the service's name changes owner (the desktop's
// notification daemon restarted or was replaced), the old owner's notifications are gone from the
// screen, so its entries are dropped and nothing is ever sent to it again for them.
//
// Clearing every notification also withdraws the posts still on their way: one that has not
// reached `Notify` yet is not posted, and one whose `Notify` was already out is closed as soon as
// its id comes back.
//
// Authorisation combines our own consent record (in the user defaults, set by the consent
// prompt), the desktop's switch for this application where the desktop has one (GNOME's
// relocatable schema org.gnome.desktop.notifications.application; ignored when the schema is not
// installed) and whether the notification service has an owner on the bus. The record is ours
// alone, so while it says refused, opening the notification settings asks again.
class GDBusNotificationCenter final : public NotificationCenter,
                                      public std::enable_shared_from_this<GDBusNotificationCenter> {
 public:
  static constexpr std::string_view kServiceName = "org.freedesktop.Notifications";
  static constexpr std::string_view kServicePath = "/org/freedesktop/Notifications";
  static constexpr std::string_view kDesktopSwitchSchema = "org.gnome.desktop.notifications.application";

  struct Configuration {
    // The desktop file's name without ".desktop": the desktop-entry hint, and what the desktop's
    // per-application switch is filed under.
    std::string applicationId;
    // The application's name as the notification service shows it.
    std::string applicationName;
  };

  // Subscribes on `connection` at once. `executor` is the main loop; it must outlive the center.
  static std::shared_ptr<GDBusNotificationCenter> make(GlibExecutor& executor, GDBusConnection* connection,
                                                       Configuration configuration,
                                                       std::shared_ptr<UserDefaults> defaults,
                                                       std::shared_ptr<NotificationConsentPrompt> prompt);
  ~GDBusNotificationCenter() override;

  Task<NotificationSettings> notificationSettings() override;
  Task<bool> requestAuthorization() override;
  Task<void> add(NotificationRequest request) override;
  std::vector<Notification> deliveredNotifications() const override;
  void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override;
  void removeAllDeliveredNotifications() override;
  std::uint64_t clearings() const override { return clearings_; }
  Task<void> openNotificationSettings() override;
  void setDelegate(std::weak_ptr<NotificationCenterDelegate> delegate) override;
  void setApplicationActive(std::function<bool()> isActive) override;

  // The path of the desktop's per-application settings for `applicationId`, as GNOME files them.
  static std::string desktopSwitchPath(std::string_view applicationId);

  // The programs that show the desktop's notification settings, tried in this order.
  static const std::vector<std::vector<std::string>>& settingsCommands();

  struct Passkey {
   private:
    Passkey() = default;
    friend class GDBusNotificationCenter;
  };
  GDBusNotificationCenter(Passkey, GlibExecutor& executor, GDBusConnection* connection, Configuration configuration,
                          std::shared_ptr<UserDefaults> defaults, std::shared_ptr<NotificationConsentPrompt> prompt);

 private:
  struct Entry {
    Notification notification;
    std::uint32_t serverId = 0;
    // The unique name of the service that took the notification; only it speaks for it.
    std::string owner;
    std::uint64_t sequence = 0;
  };
  struct DesktopSwitch {
    bool enabled = true;
    bool banners = true;
  };

  DesktopSwitch desktopSwitch() const;
  void subscribe();
  void onSignal(std::string_view sender, std::string_view signal, GVariant* parameters);
  void ownerChanged(GVariant* parameters);
  Entry* entryFor(std::string_view owner, std::uint32_t serverId);
  void close(const Entry& entry);

  static Task<NotificationSettings> readSettings(std::shared_ptr<GDBusNotificationCenter> self);
  static Task<bool> askConsent(std::shared_ptr<GDBusNotificationCenter> self);
  static Task<void> openSettings(std::shared_ptr<GDBusNotificationCenter> self);
  static void startSettingsProgram();
  static Task<void> post(std::shared_ptr<GDBusNotificationCenter> self, NotificationRequest request);
  static Task<std::optional<std::string>> serviceOwner(std::shared_ptr<GDBusNotificationCenter> self);

  GlibExecutor& executor_;
  GObjectPtr<GDBusConnection> connection_;
  Configuration configuration_;
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<NotificationConsentPrompt> prompt_;
  std::weak_ptr<NotificationCenterDelegate> delegate_;
  std::function<bool()> isActive_;
  guint subscription_ = 0;
  guint ownerSubscription_ = 0;
  std::map<std::string, Entry> delivered_;
  // Unique names that owned the service and gave it up. The bus never hands a unique name out
  // again, so a notification that one of them answers for can no longer be on the screen.
  std::set<std::string> formerOwners_;
  // Counts the clearings of every notification; a post started before the latest one is
  // withdrawn.
  std::uint64_t clearings_ = 0;
  // Activation tokens that came ahead of their taps, by sender and notification id.
  std::map<std::pair<std::string, std::uint32_t>, std::string> activationTokens_;
  std::uint64_t nextSequence_ = 1;
};

}  // namespace halvo
