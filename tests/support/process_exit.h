#pragma once

// Waiting for a child process to exit, woken by the exit itself (a pidfd becomes readable when
// the process ends) rather than by asking again on a timer.

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace halvo::test {

// A descriptor that becomes readable once child `pid` has exited; it does not reap the child.
// Throws std::runtime_error when the kernel offers none.
class ExitWatch {
 public:
  explicit ExitWatch(pid_t pid);
  ~ExitWatch();
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  int descriptor() const { return descriptor_; }

 private:
  int descriptor_ = -1;
};

// The wait status of child `pid`, reaped, once it has exited; none when it still runs after `limit`.
std::optional<int> awaitExit(pid_t pid, std::chrono::milliseconds limit);

}  // namespace halvo::test
