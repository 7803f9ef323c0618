#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace halvo {

namespace {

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

 private:
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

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

// Opens `name` inside `parent` as a private directory, creating it with mode 0700 when it is
// missing. Whatever stands in its place must be a real directory (not a link to one) owned by
// this user; a folder another user made in advance would let them read or replace our files.
FileDescriptor openPrivateChild(int parent, std::string_view name) {
  if (!isPlainName(name)) {
    return {};
  }
  const std::string entry(name);
  bool created = false;
  if (::mkdirat(parent, entry.c_str(), privateMode) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return {};
  }
  FileDescriptor child(
      ::openat(parent, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child) {
    return {};
  }
  struct stat status {};
  if (::fstat(child.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid()) {
    return {};
  }
  // A restrictive umask can take away our own access to a folder we just made; give it back,
  // and no more than that.
  if (created && (status.st_mode & 07777) != privateMode && ::fchmod(child.get(), privateMode) != 0) {
    return {};
  }
  return child;
}

// Opens, or creates as private, the chain of `names` below `base`.
std::optional<std::filesystem::path> privateChain(const std::filesystem::path& base,
                                                  std::initializer_list<std::string_view> names) {
  FileDescriptor current = openDirectory(base);
  if (!current) {
    return std::nullopt;
  }
  std::filesystem::path path = base;
  for (const auto name : names) {
    FileDescriptor next = openPrivateChild(current.get(), name);
    if (!next) {
      return std::nullopt;
    }
    current = std::move(next);
    path /= std::filesystem::path(std::string(name));
  }
  return path;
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

}  // namespace

std::optional<std::filesystem::path> applicationGroupContainer(const Environment& environment,
                                                               std::string_view group) {
  const auto runtime = absoluteVariable(environment, "XDG_RUNTIME_DIR");
  if (!runtime) {
    return std::nullopt;
  }
  return privateChain(*runtime, {group});
}

std::optional<std::filesystem::path> programTemporaryDirectory(const Environment& environment,
                                                               std::string_view bundleId) {
  if (!isPlainName(bundleId)) {
    return std::nullopt;
  }
  if (const auto runtime = absoluteVariable(environment, "XDG_RUNTIME_DIR")) {
    if (auto directory = privateChain(*runtime, {bundleId, "tmp"})) {
      return directory;
    }
  }
  const auto cache = cacheHome(environment);
  if (!cache) {
    return std::nullopt;
  }
  return privateChain(*cache, {bundleId, "tmp"});
}

std::optional<std::filesystem::path> privateSubdirectory(const std::filesystem::path& parent,
                                                         std::string_view name) {
  if (parent.empty()) {
    return std::nullopt;
  }
  return privateChain(parent, {name});
}

}  // namespace halvo
