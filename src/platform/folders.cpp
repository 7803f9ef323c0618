#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <utility>

namespace halvo {

namespace {

// Owns one open file descriptor and closes it when it goes away.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

constexpr mode_t privateMode = 0700;

// A single path component that names an entry inside its parent: "a/b" would reach deeper,
// "." and ".." would name the parent or its parent, and a NUL would cut the name short.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// An absolute directory path taken from the environment. Only the path's own links are followed
// here: it names the user's chosen base, and the rules about links apply to what we create in it.
std::optional<std::filesystem::path> absoluteVariable(const Environment& environment,
                                                      std::string_view name) {
  auto value = environment.get(name);
  if (!value || value->empty() || value->front() != '/' ||
      value->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return std::filesystem::path(std::move(*value));
}

FileDescriptor openDirectory(const std::filesystem::path& path) {
  return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Checks that the open directory `folder` is ours and private: a real directory owned by this
// user, with its mode set back to 0700 when it allows more. A folder another user made in
// advance would let them read or replace our files; one of ours that others may enter (left so
// by hand, or by an older version) is closed to them again before anything is put in it.
bool makePrivate(int folder) {
  struct stat status {};
  if (::fstat(folder, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
    return false;
  }
  // This also gives back our own access to a folder made under a restrictive umask.
  return (status.st_mode & 07777) == privateMode || ::fchmod(folder, privateMode) == 0;
}

// Opens `name` inside `parent` as a private directory, creating it with mode 0700 when it is
// missing. Whatever stands in its place must be a real directory (not a link to one).
FileDescriptor openPrivateChild(int parent, std::string_view name) {
  if (!isPlainName(name)) {
    return {};
  }
  const std::string entry(name);
  if (::mkdirat(parent, entry.c_str(), privateMode) != 0 && errno != EEXIST) {
    return {};
  }
  FileDescriptor child(
      ::openat(parent, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child || !makePrivate(child.get())) {
    return {};
  }
  return child;
}

}  // namespace

struct PrivateFolderMaker {
  // Opens, or creates as private, the chain of `names` below the open directory `base` (whose
  // path is `basePath`).
  static std::optional<PrivateFolder> chain(std::filesystem::path basePath, FileDescriptor base,
                                            std::initializer_list<std::string_view> names) {
    if (!base) {
      return std::nullopt;
    }
    for (const auto name : names) {
      FileDescriptor next = openPrivateChild(base.get(), name);
      if (!next) {
        return std::nullopt;
      }
      base = std::move(next);
      basePath /= std::filesystem::path(std::string(name));
    }
    return PrivateFolder(std::move(basePath), base.release());
  }

  // Opens the existing folder `name` below `parent`, without following a link in its place.
  static std::optional<PrivateFolder> existing(const std::filesystem::path& parent, const std::string& name) {
    const FileDescriptor above = openDirectory(parent);
    if (!above) {
      return std::nullopt;
    }
    FileDescriptor folder(::openat(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder || !makePrivate(folder.get())) {
      return std::nullopt;
    }
    return PrivateFolder(parent / name, folder.release());
  }
};

namespace {

std::optional<PrivateFolder> openPrivateChain(const std::filesystem::path& base,
                                              std::initializer_list<std::string_view> names) {
  return PrivateFolderMaker::chain(base, openDirectory(base), names);
}

std::optional<std::filesystem::path> pathOfChain(const std::filesystem::path& base,
                                                 std::initializer_list<std::string_view> names) {
  auto folder = openPrivateChain(base, names);
  if (!folder) {
    return std::nullopt;
  }
  return folder->path();
}

// The user's cache directory: XDG_CACHE_HOME when absolute, else `$HOME/.cache`. When it does
// not exist yet it is created as private, like the folders made inside it.
std::optional<std::filesystem::path> cacheHome(const Environment& environment) {
  auto cache = absoluteVariable(environment, "XDG_CACHE_HOME");
  if (!cache) {
    const auto home = absoluteVariable(environment, "HOME");
    if (!home) {
      return std::nullopt;
    }
    cache = *home / ".cache";
  }
  {
    const FileDescriptor existing = openDirectory(*cache);
    if (existing) {
      return cache;
    }
    if (errno != ENOENT) {
      return std::nullopt;
    }
  }
  // Only the last component is made: a missing parent means a misconfigured home, not a folder
  // of ours to create.
  auto missing = cache->lexically_normal();
  if (!missing.has_filename()) {
    missing = missing.parent_path();
  }
  const FileDescriptor parent = openDirectory(missing.parent_path());
  if (!parent || !openPrivateChild(parent.get(), missing.filename().native())) {
    return std::nullopt;
  }
  return cache;
}

// The user's data directory: XDG_DATA_HOME when absolute, else `$HOME/.local/share`, whose
// missing parts are made private like the folders made inside it.
std::optional<std::filesystem::path> dataHome(const Environment& environment) {
  if (auto data = absoluteVariable(environment, "XDG_DATA_HOME")) {
    if (openDirectory(*data)) {
      return data;
    }
    return std::nullopt;
  }
  const auto home = absoluteVariable(environment, "HOME");
  if (!home) {
    return std::nullopt;
  }
  return pathOfChain(*home, {".local", "share"});
}

// The application's own folder `<home>/<bundle id>`. Its path is what it is handed out as: the
// web engine, its one user, opens the folder by name.
std::optional<std::filesystem::path> bundleFolderIn(const std::optional<std::filesystem::path>& home,
                                                    std::string_view bundleId) {
  if (!home || !isPlainName(bundleId)) {
    return std::nullopt;
  }
  return pathOfChain(*home, {bundleId});
}

}  // namespace

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : path_(std::move(other.path_)), descriptor_(std::exchange(other.descriptor_, -1)) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    FileDescriptor closing(std::exchange(descriptor_, std::exchange(other.descriptor_, -1)));
    path_ = std::move(other.path_);
  }
  return *this;
}

PrivateFolder::~PrivateFolder() { FileDescriptor closing(descriptor_); }

std::optional<PrivateFolder> PrivateFolder::open(const std::filesystem::path& path) {
  auto normal = path.lexically_normal();
  if (!normal.has_filename()) {
    normal = normal.parent_path();
  }
  if (!normal.has_filename() || !normal.has_parent_path() || !isPlainName(normal.filename().native())) {
    return std::nullopt;
  }
  return PrivateFolderMaker::existing(normal.parent_path(), normal.filename().native());
}

std::optional<PrivateFolder> openApplicationGroupContainer(const Environment& environment, std::string_view group) {
  const auto runtime = absoluteVariable(environment, "XDG_RUNTIME_DIR");
  if (!runtime) {
    return std::nullopt;
  }
  return openPrivateChain(*runtime, {group});
}

std::optional<PrivateFolder> openProgramTemporaryDirectory(const Environment& environment, std::string_view bundleId) {
  if (!isPlainName(bundleId)) {
    return std::nullopt;
  }
  if (const auto runtime = absoluteVariable(environment, "XDG_RUNTIME_DIR")) {
    if (auto directory = openPrivateChain(*runtime, {bundleId, "tmp"})) {
      return directory;
    }
  }
  const auto cache = cacheHome(environment);
  if (!cache) {
    return std::nullopt;
  }
  return openPrivateChain(*cache, {bundleId, "tmp"});
}

std::optional<PrivateFolder> openPrivateSubdirectory(const PrivateFolder& parent, std::string_view name) {
  return PrivateFolderMaker::chain(parent.path(), FileDescriptor(::fcntl(parent.descriptor(), F_DUPFD_CLOEXEC, 0)),
                                   {name});
}

namespace {

std::optional<std::filesystem::path> pathOf(const std::optional<PrivateFolder>& folder) {
  if (!folder) {
    return std::nullopt;
  }
  return folder->path();
}

}  // namespace

std::optional<std::filesystem::path> applicationGroupContainer(const Environment& environment,
                                                               std::string_view group) {
  return pathOf(openApplicationGroupContainer(environment, group));
}

std::optional<std::filesystem::path> programTemporaryDirectory(const Environment& environment,
                                                               std::string_view bundleId) {
  return pathOf(openProgramTemporaryDirectory(environment, bundleId));
}

std::optional<std::filesystem::path> applicationDataDirectory(const Environment& environment,
                                                              std::string_view bundleId) {
  return bundleFolderIn(dataHome(environment), bundleId);
}

std::optional<std::filesystem::path> applicationCacheDirectory(const Environment& environment,
                                                               std::string_view bundleId) {
  return bundleFolderIn(cacheHome(environment), bundleId);
}

std::optional<std::filesystem::path> privateSubdirectory(const std::filesystem::path& parent,
                                                         std::string_view name) {
  if (parent.empty()) {
    return std::nullopt;
  }
  return pathOf(openPrivateChain(parent, {name}));
}

}  // namespace halvo
