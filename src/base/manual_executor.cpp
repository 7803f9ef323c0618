#include "base/manual_executor.h"

namespace halvo {

ManualExecutor::~ManualExecutor() {
  abandonSuspensions();
  // Dropping pending work may destroy suspended tasks whose clean-up posts more work; keep
  // draining until nothing is left so that every frame is released before the executor is.
  while (!queue_.empty() || !timers_.empty()) {
    auto queue = std::move(queue_);
    auto timers = std::move(timers_);
    queue_.clear();
    timers_.clear();
    timerKeys_.clear();
    queue.clear();
    timers.clear();
  }
}

void ManualExecutor::post(std::function<void()> work) { queue_.push_back(std::move(work)); }

TimerId ManualExecutor::postAfter(Duration delay, std::function<void()> work) {
  if (delay < Duration::zero()) delay = Duration::zero();
  TimerId id = nextTimer_++;
  TimerKey key{clock_.uptime().count() + delay.count(), id};
  timers_.emplace(key, std::move(work));
  timerKeys_.emplace(id, key);
  return id;
}

void ManualExecutor::cancelTimer(TimerId id) {
  auto found = timerKeys_.find(id);
  if (found == timerKeys_.end()) return;
  auto node = timers_.extract(found->second);
  timerKeys_.erase(found);
  // The callable is destroyed here, after the maps are consistent again, because destroying
  // it may release a task that cancels further timers.
}

bool ManualExecutor::dueTimer() const {
  return !timers_.empty() && timers_.begin()->first.deadline <= clock_.uptime().count();
}

bool ManualExecutor::runOneTimerDueBy(std::int64_t limit) {
  if (timers_.empty() || timers_.begin()->first.deadline > limit) return false;
  auto node = timers_.extract(timers_.begin());
  timerKeys_.erase(node.key().id);
  auto now = clock_.uptime().count();
  if (node.key().deadline > now) clock_.advance(Duration(node.key().deadline - now));
  node.mapped()();
  return true;
}

std::size_t ManualExecutor::runUntilIdle() {
  std::size_t ran = 0;
  for (;;) {
    if (!queue_.empty()) {
      auto work = std::move(queue_.front());
      queue_.pop_front();
      work();
      ++ran;
      continue;
    }
    if (runOneTimerDueBy(clock_.uptime().count())) {
      ++ran;
      continue;
    }
    return ran;
  }
}

void ManualExecutor::advance(Duration by) {
  runUntilIdle();
  const auto target = clock_.uptime().count() + by.count();
  while (runOneTimerDueBy(target)) runUntilIdle();
  auto now = clock_.uptime().count();
  if (target > now) clock_.advance(Duration(target - now));
  runUntilIdle();
}

}  // namespace halvo
