#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"

namespace halvo {

// The application's small persistent preferences: flags and short texts under fixed keys, kept
// across launches. Reads never fail: a key that is missing, or a value that cannot be read as the
// type asked for, reads as absent. Writes are kept in memory at once and on disk as well as the
// platform allows; a failed disk write is not reported, as with the platform's own defaults.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  virtual std::optional<std::string> string(std::string_view key) const = 0;
  virtual void setString(std::string_view key, std::string_view value) = 0;
  virtual void remove(std::string_view key) = 0;

  // False when the key is missing or does not hold a Boolean ("true" or "false").
  bool boolean(std::string_view key) const;
  void setBoolean(std::string_view key, bool value);
};

// The file that holds the application's defaults: `<config>/<bundle id>/user-defaults.ini`, where
// <config> is XDG_CONFIG_HOME when it is an absolute path, else `$HOME/.config`. None when neither
// gives an absolute path or the bundle identifier is not a plain file name. Nothing is created.
std::optional<std::filesystem::path> userDefaultsFile(const Environment& environment, std::string_view bundleId);

// The notification consent the application's own prompt records: absent until the user answers.
inline constexpr std::string_view kNotificationConsentKey = "halvo.notificationConsent";
inline constexpr std::string_view kNotificationConsentGranted = "granted";
inline constexpr std::string_view kNotificationConsentRefused = "refused";

}  // namespace halvo
