/*
 * Stores Booleans as the texts "true" and "false" over the subclass's string storage, and builds
 * the defaults file's path from the environment and the bundle identifier.
 */
#include "platform/user_defaults.h"

namespace halvo {

namespace {

constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";

std::optional<std::filesystem::path> absoluteVariable(const Environment& environment, std::string_view name) {
  std::optional<std::string> value = environment.get(name);
  // A value that is empty, relative or holds a NUL byte counts as unset, so a relative
  // XDG_CONFIG_HOME falls back to HOME.
  if (!value || value->empty() || value->front() != '/' || value->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return std::filesystem::path(std::move(*value));
}

bool isPlainName(std::string_view name) {
  // One path component only, so the bundle identifier cannot climb out of the config directory or
  // reach below it.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// Only the exact text "true" reads as true; "TRUE", "1" or a missing key read as false.
bool UserDefaults::boolean(std::string_view key) const { return string(key) == kTrue; }

void UserDefaults::setBoolean(std::string_view key, bool value) { setString(key, value ? kTrue : kFalse); }

std::optional<std::filesystem::path> userDefaultsFile(const Environment& environment, std::string_view bundleId) {
  if (!isPlainName(bundleId)) return std::nullopt;
  std::optional<std::filesystem::path> config = absoluteVariable(environment, "XDG_CONFIG_HOME");
  if (!config) {
    const std::optional<std::filesystem::path> home = absoluteVariable(environment, "HOME");
    if (!home) return std::nullopt;
    // For example, HOME=/home/u gives /home/u/.config/<bundle id>/user-defaults.ini.
    config = *home / ".config";
  }
  return *config / std::string(bundleId) / "user-defaults.ini";
}

}  // namespace halvo
