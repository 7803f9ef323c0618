/*
 * Waits for a child to exit by polling a pidfd, which becomes readable on the exit itself, and
 * reaps it with a non-blocking waitpid before each poll. The descriptor is closed when the
 * ExitWatch leaves scope, on return or throw.
 */
#include "support/process_exit.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace halvo::test {

// Through the system call: this C library's <sys/pidfd.h> declares pidfd_open without C linkage.
ExitWatch::ExitWatch(pid_t pid) : descriptor_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
  if (descriptor_ < 0) throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
}

ExitWatch::~ExitWatch() { ::close(descriptor_); }

std::optional<int> awaitExit(pid_t pid, std::chrono::milliseconds limit) {
  using Steady = std::chrono::steady_clock;
  const ExitWatch exit(pid);
  const auto deadline = Steady::now() + limit;
  for (;;) {
    int status = 0;
    // Checked first on each pass, so a child that has already exited returns at once without
    // waiting on poll.
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ended{exit.descriptor(), POLLIN, 0};
    // An interrupted poll loops back to reap and work out the time left again.
    if (::poll(&ended, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
  }
}

}  // namespace halvo::test
