#pragma once

#include <optional>
#include <utility>

#include "base/manual_executor.h"
#include "base/outcome.h"
#include "base/spawn.h"

namespace halvo::test {

// Spawns `task` on the manual executor and runs until idle. The outcome stays empty while the
// task is still suspended (on a timer, say); `advance` the executor and read it again.
template <class T>
class Started {
 public:
  Started(ManualExecutor& executor, Task<T> task) : outcome_(std::make_shared<std::optional<Outcome<T>>>()) {
    auto outcome = outcome_;
    handle_ = spawn(executor, std::move(task), [outcome](Outcome<T> done) { *outcome = std::move(done); });
  }

  bool finished() const { return outcome_->has_value(); }
  Outcome<T>& outcome() { return **outcome_; }
  const TaskHandle& handle() const { return handle_; }
  void cancel() const { handle_.cancel(); }

 private:
  std::shared_ptr<std::optional<Outcome<T>>> outcome_;
  TaskHandle handle_;
};

template <class T>
Started<T> start(ManualExecutor& executor, Task<T> task) {
  return Started<T>(executor, std::move(task));
}

// Runs `task` to completion on the manual executor and returns how it ended.
template <class T>
Outcome<T> runTask(ManualExecutor& executor, Task<T> task) {
  auto started = start(executor, std::move(task));
  executor.runUntilIdle();
  return started.finished() ? std::move(started.outcome()) : Outcome<T>{};
}

}  // namespace halvo::test
