#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/notification_center.h"

namespace halvo {

// The application's one-time notification permission prompt: a non-modal GTK dialog asking
// "Allow Halvo to show notifications?" with the buttons "Don't Allow" and "Allow". It stands in
// for the permission prompt that the desktop does not have. Closing it without choosing answers
// none; a cancelled wait closes it.
class GtkNotificationConsentPrompt final : public NotificationConsentPrompt {
 public:
  static constexpr std::string_view kQuestion = "Allow Halvo to show notifications?";
  static constexpr std::string_view kAllow = "Allow";
  static constexpr std::string_view kDontAllow = "Don't Allow";

  // `parent`, when given, names the window the prompt belongs to at the moment it is shown.
  explicit GtkNotificationConsentPrompt(std::function<GtkWindow*()> parent = {});
  ~GtkNotificationConsentPrompt() override;
  GtkNotificationConsentPrompt(const GtkNotificationConsentPrompt&) = delete;
  GtkNotificationConsentPrompt& operator=(const GtkNotificationConsentPrompt&) = delete;

  // Throws PlatformError (NotificationCenter::kPromptUnavailable) when GTK has no display.
  Task<std::optional<bool>> ask() override;

  // The dialog on screen, or null.
  GtkWidget* dialog() const;

 private:
  struct State;
  static Task<std::optional<bool>> show(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace halvo
