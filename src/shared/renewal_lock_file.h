#pragma once

#include <filesystem>
#include <optional>

namespace halvo {

// One open of the cross-process renewal lock file and the advisory lock taken on it. The lock
// belongs to this open, so two opens in one process exclude each other just as two processes
// do. Destroying the value releases the lock and closes the descriptor, on every way out of the
// code that holds it.
class RenewalLockFile {
 public:
  enum class Attempt {
    locked,         // this open holds the lock now
    heldElsewhere,  // another open holds it; trying again later may succeed
    failed,         // the lock cannot be taken on this file at all
  };

  // Opens the file read-write, creating it for the owner only (0600) when it is missing. Its
  // folder must be a private folder of ours (see PrivateFolder), and the file is opened through
  // the folder's checked descriptor. A symbolic link at the path is refused rather than followed,
  // so nobody can point the lock at a file of their choosing. The descriptor is closed on exec, so
  // that child processes (the web engine's helpers) never inherit the open and with it a held
  // lock. None when it cannot be opened.
  static std::optional<RenewalLockFile> open(const std::filesystem::path& path);

  RenewalLockFile(RenewalLockFile&& other) noexcept;
  RenewalLockFile& operator=(RenewalLockFile&& other) noexcept;
  RenewalLockFile(const RenewalLockFile&) = delete;
  RenewalLockFile& operator=(const RenewalLockFile&) = delete;
  ~RenewalLockFile();

  // One exclusive attempt that never waits.
  Attempt tryLock();

 private:
  explicit RenewalLockFile(int descriptor) : descriptor_(descriptor) {}
  void release() noexcept;

  int descriptor_ = -1;
  bool locked_ = false;
};

}  // namespace halvo
