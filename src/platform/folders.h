#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/environment.h"

namespace halvo {

// Private folders of the system. Every folder these functions create is made with mode 0700 and
// opened without following a symbolic link in its place; an existing folder is used only when it
// is a real directory owned by this user (its mode is left as it is). A folder that cannot be had
// under these rules is reported as unavailable, never replaced by a shared location.

// The container shared by the programs of an application group: `$XDG_RUNTIME_DIR/<group>`.
// None when XDG_RUNTIME_DIR is unset, empty, not absolute or not a directory, when the group is
// not a single plain path component, or when something else stands in the container's place.
std::optional<std::filesystem::path> applicationGroupContainer(const Environment& environment,
                                                               std::string_view group);

// A program's own temporary directory: `$XDG_RUNTIME_DIR/<bundle id>/tmp`, or, when the runtime
// directory is unusable, `$XDG_CACHE_HOME/<bundle id>/tmp` (`$HOME/.cache` by default). Never the
// shared `/tmp` and never `TMPDIR`, which other users' programs can write to.
std::optional<std::filesystem::path> programTemporaryDirectory(const Environment& environment,
                                                               std::string_view bundleId);

// A private folder `<parent>/<name>` under the same rules, for folders inside the ones above.
std::optional<std::filesystem::path> privateSubdirectory(const std::filesystem::path& parent,
                                                         std::string_view name);

}  // namespace halvo
