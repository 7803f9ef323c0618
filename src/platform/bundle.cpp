/*
 * Reads a program's bundle description from disk. main() finds the bundle directory from the
 * running executable, and load() reads Info.json through readSmallFile. A file that is missing,
 * oversized or not a JSON object still gives a Bundle, and that Bundle has an empty object.
 * string() and identifier() read only top-level string values from that object.
 */
#include "platform/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace halvo {

namespace {

// Owns one descriptor and closes it when the scope ends, so each early return in readSmallFile
// releases the open file; a negative value, as from a failed open, is never closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the whole file when it is a regular file of at most `cap` bytes; none otherwise.
std::optional<std::string> readSmallFile(const std::filesystem::path& file, std::size_t cap) {
  // O_NONBLOCK keeps a FIFO planted in the file's place from blocking the open.
  const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uintmax_t>(status.st_size) > cap) {
    return std::nullopt;
  }
  // The size is checked again while reading, since the file can grow after fstat.
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    // A read of zero bytes is end of file; an empty regular file therefore gives an empty string,
    // not none.
    if (count == 0) {
      break;
    }
    // The total may reach exactly `cap` but not pass it: with a cap of 1024 and 1000 bytes read, a
    // further chunk of 25 bytes is refused.
    if (text.size() + static_cast<std::size_t>(count) > cap) {
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

}  // namespace

Bundle::Bundle(std::filesystem::path path, nlohmann::json info)
    : path_(std::move(path)), info_(std::move(info)) {}

Bundle Bundle::load(const std::filesystem::path& bundleDir) {
  auto info = nlohmann::json::object();
  if (const auto text = readSmallFile(bundleDir / "Info.json", maxInfoSize)) {
    // With exceptions off, malformed text parses to a discarded value rather than throwing, and
    // that value fails the object test below.
    auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      info = std::move(parsed);
    }
  }
  return Bundle(bundleDir, std::move(info));
}

Bundle Bundle::main() {
  std::error_code error;
  // When the link cannot be read, the result is a bundle with an empty path and no keys, rather
  // than an error.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !executable.has_parent_path()) {
    return Bundle({}, nlohmann::json::object());
  }
  // For an executable at /opt/app/bin/prog this loads /opt/app.
  return load(executable.parent_path().parent_path());
}

std::optional<std::string> Bundle::string(std::string_view key) const {
  const auto it = info_.find(key);
  if (it == info_.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::optional<std::string> Bundle::identifier() const { return string("CFBundleIdentifier"); }

}  // namespace halvo
