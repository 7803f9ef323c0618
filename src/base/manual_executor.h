#pragma once

#include <deque>
#include <map>
#include <utility>

#include "base/executor.h"

namespace halvo {

// Deterministic executor for tests: posted work runs in FIFO order when the test asks, and
// timers fire on a virtual clock in deadline order (equal deadlines in the order they were set).
// An exception thrown by posted work or a timer leaves `runUntilIdle` or `advance` for the test
// to see; the work that threw is gone and the rest stays queued.
class ManualExecutor final : public Executor {
 public:
  ManualExecutor() = default;
  ~ManualExecutor() override;
  ManualExecutor(const ManualExecutor&) = delete;
  ManualExecutor& operator=(const ManualExecutor&) = delete;

  void post(std::function<void()> work) override;
  TimerId postAfter(Duration delay, std::function<void()> work) override;
  void cancelTimer(TimerId id) override;
  const Clock& clock() const override { return clock_; }

  VirtualClock& virtualClock() { return clock_; }

  // Runs posted work and due timers until nothing is runnable; returns how many callables ran.
  std::size_t runUntilIdle();

  // Moves the clock forward by `by`, firing each timer at its own deadline (the clock reads
  // exactly that deadline while it runs) and running everything it posts before the next one.
  void advance(Duration by);

  std::size_t pendingTimers() const { return timers_.size(); }
  bool idle() const { return queue_.empty() && !dueTimer(); }

 private:
  struct TimerKey {
    std::int64_t deadline;
    TimerId id;
    auto operator<=>(const TimerKey&) const = default;
  };

  bool dueTimer() const;
  bool runOneTimerDueBy(std::int64_t limit);

  VirtualClock clock_;
  std::deque<std::function<void()>> queue_;
  std::map<TimerKey, std::function<void()>> timers_;
  std::map<TimerId, TimerKey> timerKeys_;
  TimerId nextTimer_ = 1;
};

}  // namespace halvo
