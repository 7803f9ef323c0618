#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvo {

// A program's bundle directory and its information property list, `Info.json`: one JSON object
// whose values keep their JSON types. Packagers and tests change a bundle's behaviour by editing
// that file, so every reader goes through here.
class Bundle {
 public:
  // Info.json is read once, here. A missing, empty, unreadable, malformed or oversized file, or
  // one that is not a JSON object, gives a bundle without keys: a broken property list must not
  // stop the program, and every key has a defined meaning when absent.
  static Bundle load(const std::filesystem::path& bundleDir);

  // The bundle of the running program: the parent of the directory holding its executable.
  static Bundle main();

  // Always a JSON object (empty when the file gave nothing usable).
  const nlohmann::json& info() const { return info_; }

  // The value of a top-level key when it is a JSON string; none for any other type.
  std::optional<std::string> string(std::string_view key) const;

  // `CFBundleIdentifier`, when it is a string.
  std::optional<std::string> identifier() const;

  const std::filesystem::path& path() const { return path_; }

  // Info.json files larger than this are refused unread: the file is small by nature, and the
  // cap keeps a misplaced large file from being read into memory.
  static constexpr std::size_t maxInfoSize = 1024 * 1024;

 private:
  Bundle(std::filesystem::path path, nlohmann::json info);

  std::filesystem::path path_;
  nlohmann::json info_;
};

}  // namespace halvo
