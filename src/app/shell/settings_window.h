#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_runtime.h"
#include "app/shell/halvo_application.h"
#include "base/published.h"
#include "base/task.h"

namespace halvo {

// The settings window's content as a presenter: the software-update controls, the notification
// permission with its test, the state of the device connection with the delivery diagnostics, and
// the note on calls; the message-preview section has a presenter of its own. It holds no state of
// its own: every row shows a published value of a component of the runtime, and every button
// starts work in that component. The GTK window binds `rows` to its widgets. Main loop only.
class SettingsWindow : public std::enable_shared_from_this<SettingsWindow> {
 public:
  static constexpr std::string_view kUpdatesTitle = "Updates";
  static constexpr std::string_view kAutomaticChecks = "Automatically check for updates";
  static constexpr std::string_view kCheckForUpdates = "Check for Updates…";
  static constexpr std::string_view kNotificationsTitle = "Notifications";
  static constexpr std::string_view kEnableNotifications = "Enable notifications";
  static constexpr std::string_view kSendTestNotification = "Send test notification";
  static constexpr std::string_view kConnectionTitle = "Device connection";
  static constexpr std::string_view kCheckDeliveryStatus = "Check delivery status";
  static constexpr std::string_view kCallsTitle = "Calls";
  static constexpr std::string_view kCallsNote =
      "Halvo keeps running when you close its window. Incoming calls open above other apps across desktops and "
      "full-screen spaces. Open Halvo again from your applications to show its window; choose Quit to stop it. "
      "Background delivery depends on the device connection.";

  // What the window shows; a text that is empty has no row.
  struct Rows {
    bool automaticChecksOn = false;
    bool automaticChecksSensitive = false;
    bool checkForUpdatesSensitive = false;
    std::string permission;
    bool notificationButtonsSensitive = false;
    std::string testStatus;
    std::string connectionStatus;
    std::string deliveryStatus;
    std::string receiptStatus;
    std::string presentationStatus;

    friend bool operator==(const Rows&, const Rows&) = default;
  };

  static std::shared_ptr<SettingsWindow> make(std::shared_ptr<AppRuntime> runtime,
                                                 std::shared_ptr<SoftwareUpdates> updates);

  Published<Rows> rows;

  // The window is being shown: the delivery snapshot is refreshed, then the message-preview
  // preference is read again. Once per showing.
  void shown();

  // The controls.
  void setAutomaticallyChecks(bool on);
  void checkForUpdates();
  void enableNotifications();
  void sendTestNotification();
  void checkDeliveryStatus();

  struct Passkey {
   private:
    Passkey() = default;
    friend class SettingsWindow;
  };
  SettingsWindow(Passkey, std::shared_ptr<AppRuntime> runtime, std::shared_ptr<SoftwareUpdates> updates);

 private:
  void present();
  static Task<void> refreshOnShow(std::shared_ptr<AppRuntime> runtime);

  std::shared_ptr<AppRuntime> runtime_;
  std::shared_ptr<SoftwareUpdates> updates_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace halvo
