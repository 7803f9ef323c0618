#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/environment.h"

namespace halvo {

// Private folders of the system. Every folder these functions create is made with mode 0700 and
// opened without following a symbolic link in its place. An existing folder is used only when it
// is a real directory owned by this user, and its mode is set back to 0700 when it allows more:
// files made in a folder that others may enter could be read, replaced or planted in advance. A
// folder that cannot be had under these rules is reported as unavailable, never replaced by a
// shared location.

// One private folder, held open: the descriptor is the very directory that was checked, so files
// opened relative to it (openat) land there even when something changes the path afterwards.
// The path names the folder to others, such as the notification server reading an attachment.
class PrivateFolder {
 public:
  // Opens the existing folder at `path` under the rules above; its parents are taken as they are.
  static std::optional<PrivateFolder> open(const std::filesystem::path& path);

  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

  const std::filesystem::path& path() const { return path_; }
  // Open for as long as the value lives, and closed on exec.
  int descriptor() const { return descriptor_; }

 private:
  // Only folders.cpp makes one, from a descriptor it has checked and hands over.
  friend struct PrivateFolderMaker;
  PrivateFolder(std::filesystem::path path, int descriptor) : path_(std::move(path)), descriptor_(descriptor) {}

  std::filesystem::path path_;
  int descriptor_ = -1;
};

// The container shared by the programs of an application group: `$XDG_RUNTIME_DIR/<group>`.
// None when XDG_RUNTIME_DIR is unset, empty, not absolute or not a directory, when the group is
// not a single plain path component, or when something else stands in the container's place.
std::optional<PrivateFolder> openApplicationGroupContainer(const Environment& environment, std::string_view group);
std::optional<std::filesystem::path> applicationGroupContainer(const Environment& environment,
                                                               std::string_view group);

// A program's own temporary directory: `$XDG_RUNTIME_DIR/<bundle id>/tmp`, or, when the runtime
// directory is unusable, `$XDG_CACHE_HOME/<bundle id>/tmp` (`$HOME/.cache` by default). Never the
// shared `/tmp` and never `TMPDIR`, which other users' programs can write to.
std::optional<PrivateFolder> openProgramTemporaryDirectory(const Environment& environment, std::string_view bundleId);
std::optional<std::filesystem::path> programTemporaryDirectory(const Environment& environment,
                                                               std::string_view bundleId);

// The application's own folders for the data it keeps and for its caches:
// `$XDG_DATA_HOME/<bundle id>` (by default `$HOME/.local/share/<bundle id>`) and
// `$XDG_CACHE_HOME/<bundle id>` (by default `$HOME/.cache/<bundle id>`), under the same rules.
std::optional<std::filesystem::path> applicationDataDirectory(const Environment& environment,
                                                              std::string_view bundleId);
std::optional<std::filesystem::path> applicationCacheDirectory(const Environment& environment,
                                                               std::string_view bundleId);

// A private folder `<parent>/<name>` under the same rules, for folders inside the ones above.
std::optional<PrivateFolder> openPrivateSubdirectory(const PrivateFolder& parent, std::string_view name);
std::optional<std::filesystem::path> privateSubdirectory(const std::filesystem::path& parent,
                                                         std::string_view name);

}  // namespace halvo
