#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "app/notifications/notification_preference_section_gtk.h"
#include "app/shell/settings_window.h"
#include "base/executor.h"
#include "base/published.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/glib_signal.h"

namespace halvo {

// The settings window on GTK: one form of five sections ("Updates", "Notifications", "Message
// previews", "Device connection", "Calls"), 480 × 500 (less on a screen too short for it, the form
// scrolling), over the main window, bound to the presenter's rows. It hides when closed and is
// shown again as it was; each showing refreshes what it shows and builds the message-preview
// section afresh. A window destroyed from outside (by another X client) takes its widgets with it:
// they are forgotten then, and the next showing builds the window anew. Texts are set as plain
// text. Controls carry names that say what they are ("automatic-checks", "check-for-updates",
// "enable-notifications", "send-test-notification", "check-delivery-status", and the status rows).
class SettingsWindowGtk {
 public:
  static constexpr const char* kTitle = "Vantrel Halvo Settings";
  static constexpr int kWidth = 480;
  static constexpr int kHeight = 500;
  // Room left on a short screen for the window manager's frame; the form scrolls within the rest.
  static constexpr int kFrameAllowance = 64;

  // With a `parent`, the window is transient for it and placed over it.
  SettingsWindowGtk(GtkApplication* application, Executor& executor, std::shared_ptr<SettingsWindow> presenter,
                       std::shared_ptr<NotificationPreferenceSettings> previews, GtkWindow* parent = nullptr);
  ~SettingsWindowGtk();
  SettingsWindowGtk(const SettingsWindowGtk&) = delete;
  SettingsWindowGtk& operator=(const SettingsWindowGtk&) = delete;

  // Shows the window and refreshes it, once per showing; brings it forward when it shows already.
  void present();

  // The window; null after it was destroyed from outside, until it is shown again.
  GtkWindow* window() const { return window_; }
  const std::shared_ptr<SettingsWindow>& presenter() const { return presenter_; }

 private:
  struct Handlers;

  // Makes the window and its form, hidden, bound to the presenter's rows.
  void build();
  // The window has been destroyed: nothing may reach its widgets from now on.
  void forget();
  void show(const SettingsWindow::Rows& rows);
  void rebuildPreviewSection();
  // Makes the window no taller than the work area of its screen.
  void fitToScreen();

  Executor& executor_;
  std::shared_ptr<SettingsWindow> presenter_;
  std::shared_ptr<NotificationPreferenceSettings> previews_;
  GObjectPtr<GtkApplication> application_;
  GObjectPtr<GtkWindow> parent_;
  GtkWindow* window_ = nullptr;
  GtkWidget* automaticChecks_ = nullptr;
  GtkWidget* checkForUpdates_ = nullptr;
  GtkWidget* permission_ = nullptr;
  GtkWidget* enableNotifications_ = nullptr;
  GtkWidget* sendTest_ = nullptr;
  GtkWidget* testStatus_ = nullptr;
  GtkWidget* connectionStatus_ = nullptr;
  GtkWidget* deliveryStatus_ = nullptr;
  GtkWidget* receiptStatus_ = nullptr;
  GtkWidget* presentationStatus_ = nullptr;
  GtkWidget* previewSlot_ = nullptr;
  std::unique_ptr<NotificationPreferenceSectionGtk> previewSection_;
  bool applying_ = false;
  std::vector<SignalConnection> signals_;
  Subscription rowsSubscription_;
};

}  // namespace halvo
