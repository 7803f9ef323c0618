#include "platform/standard_streams.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

namespace halvo {
namespace {

// What the child reports through its exit status.
enum Verdict : int { kAllRight = 0, kRefused = 10, kNotNull = 20, kReplaced = 30, kUnreadable = 40 };

bool isNullDevice(int descriptor) {
  struct stat opened {};
  struct stat null {};
  return ::fstat(descriptor, &opened) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(opened.st_mode) &&
         opened.st_rdev == null.st_rdev;
}

bool isSameFile(int descriptor, int other) {
  struct stat a {};
  struct stat b {};
  return ::fstat(descriptor, &a) == 0 && ::fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// In a child of its own: puts a pipe on every standard stream, closes those in `closed`, lets
// the function do its work, and reports what became of each stream. Only the child's own
// descriptors are touched.
int runInChild(const std::vector<int>& closed) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::array<int, 2> marker{};
    if (::pipe(marker.data()) != 0) ::_exit(99);
    const int keep = ::fcntl(marker[0], F_DUPFD_CLOEXEC, 10);
    for (int stream = 0; stream <= 2; ++stream) ::dup2(keep, stream);
    ::close(marker[0]);
    ::close(marker[1]);
    for (const int stream : closed) ::close(stream);

    if (!ensureStandardStreamsOpen()) ::_exit(kRefused);
    for (int stream = 0; stream <= 2; ++stream) {
      bool wasClosed = false;
      for (const int each : closed) wasClosed = wasClosed || each == stream;
      if (wasClosed && !isNullDevice(stream)) ::_exit(kNotNull + stream);
      if (!wasClosed && !isSameFile(stream, keep)) ::_exit(kReplaced + stream);
    }
    // What took the place of a closed standard input reads as its end at once.
    char byte = 0;
    for (const int stream : closed) {
      if (stream == 0 && ::read(0, &byte, 1) != 0) ::_exit(kUnreadable);
    }
    // A descriptor opened afterwards no longer lands on a standard stream.
    const int later = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    if (later <= 2) ::_exit(kReplaced + 9);
    ::_exit(kAllRight);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(StandardStreams, PutsTheNullDeviceOnEveryClosedStreamAndLeavesTheOthersAlone) {
  const std::vector<std::vector<int>> cases = {{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    std::string name = "closed:";
    for (const int stream : closed) name += " " + std::to_string(stream);
    EXPECT_EQ(runInChild(closed), kAllRight) << name;
  }
}

}  // namespace
}  // namespace halvo
