/*
 * Opens the renewal lock file through a checked private folder and takes a non-waiting exclusive
 * flock on that open. The move operations transfer the descriptor and the locked flag and leave
 * the source at -1 and false, so only one object ever unlocks and closes a given descriptor.
 * release runs from the destructor and before a move assignment overwrites the target.
 */
#include "shared/renewal_lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/folders.h"

namespace halvo {

std::optional<RenewalLockFile> RenewalLockFile::open(const std::filesystem::path& path) {
  const auto folder = PrivateFolder::open(path.parent_path());
  // A path without a file name (one ending in "/") is refused, as is a folder PrivateFolder will
  // not open.
  if (!folder || !path.has_filename()) {
    return std::nullopt;
  }
  const int descriptor = ::openat(folder->descriptor(), path.filename().c_str(),
                                  O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (descriptor < 0) {
    return std::nullopt;
  }
  return RenewalLockFile(descriptor);
}

RenewalLockFile::RenewalLockFile(RenewalLockFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), locked_(std::exchange(other.locked_, false)) {}

RenewalLockFile& RenewalLockFile::operator=(RenewalLockFile&& other) noexcept {
  if (this != &other) {
    // The target's own lock and descriptor are released first; overwriting them would leak the
    // descriptor and keep its lock held.
    release();
    descriptor_ = std::exchange(other.descriptor_, -1);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

RenewalLockFile::~RenewalLockFile() { release(); }

RenewalLockFile::Attempt RenewalLockFile::tryLock() {
  if (::flock(descriptor_, LOCK_EX | LOCK_NB) == 0) {
    locked_ = true;
    return Attempt::locked;
  }
  // errno is read immediately after flock fails. EWOULDBLOCK means another open holds the lock,
  // and every other error means the lock cannot be taken.
  return errno == EWOULDBLOCK ? Attempt::heldElsewhere : Attempt::failed;
}

void RenewalLockFile::release() noexcept {
  if (descriptor_ < 0) {
    return;
  }
  // Closing alone would release the lock as well; unlocking first makes the release independent
  // of any other descriptor that might share this open.
  if (locked_) {
    ::flock(descriptor_, LOCK_UN);
    locked_ = false;
  }
  ::close(descriptor_);
  // Setting -1 makes a second release, such as the destructor running after a move assignment, do
  // nothing.
  descriptor_ = -1;
}

}  // namespace halvo
