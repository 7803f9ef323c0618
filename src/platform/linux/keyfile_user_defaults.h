#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/user_defaults.h"

namespace halvo {

// The user defaults as a GKeyFile, group "Defaults", one key per default. The file is read once,
// when the defaults are made, and written whole after every change: to a temporary file that then
// replaces it, with mode 0600, so that a crash mid-write leaves the old file or the new one,
// never a torn one. A file that is missing, unreadable, larger than kMaxFileBytes or not a valid
// key file reads as empty; the next write replaces it. Without a file the defaults live in memory.
class KeyFileUserDefaults final : public UserDefaults {
 public:
  static constexpr std::string_view kGroup = "Defaults";
  // The file holds a handful of short values; a larger one is not ours.
  static constexpr std::uintmax_t kMaxFileBytes = 256 * 1024;

  explicit KeyFileUserDefaults(std::optional<std::filesystem::path> file);
  ~KeyFileUserDefaults() override;
  KeyFileUserDefaults(const KeyFileUserDefaults&) = delete;
  KeyFileUserDefaults& operator=(const KeyFileUserDefaults&) = delete;

  std::optional<std::string> string(std::string_view key) const override;
  void setString(std::string_view key, std::string_view value) override;
  void remove(std::string_view key) override;

  // Whether the last write reached the disk (true while nothing was written).
  bool lastWriteSucceeded() const { return lastWriteSucceeded_; }

 private:
  struct Keys;
  void save();

  std::optional<std::filesystem::path> file_;
  std::unique_ptr<Keys> keys_;
  bool lastWriteSucceeded_ = true;
};

}  // namespace halvo
