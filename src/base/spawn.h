#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/outcome.h"
#include "base/task.h"

namespace halvo {

// How a spawned task ends when it is released before it finished: the operation it was
// suspended on went away without resuming it (its executor was destroyed, or it dropped its
// resumer), so it never can finish.
class Abandoned : public std::exception {
 public:
  const char* what() const noexcept override { return "The operation ended without a result."; }
};

namespace detail {

struct RootBase {
  TaskContext context;
  bool finished = false;
  virtual ~RootBase() = default;
};

// Hands `outcome` to `onDone`. It runs where no exception may leave (the final suspension of a
// coroutine, a destructor), so one that `onDone` throws is posted to the executor to be thrown
// from there, where the executor deals with it as with any failing work.
template <class T>
void tellDone(Executor& executor, std::function<void(Outcome<T>)> onDone, Outcome<T> outcome) noexcept {
  try {
    onDone(std::move(outcome));
  } catch (...) {
    executor.post([error = std::current_exception()]() { std::rethrow_exception(error); });
  }
}

template <class T>
struct Root final : RootBase {
  Task<T> task;
  std::function<void(Outcome<T>)> onDone;

  Root() = default;
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // Whoever waits for the task's end hears it even when the task never gets there. The news is
  // posted: the release may happen deep inside other work, even inside the frames it destroys.
  ~Root() override {
    if (finished || !onDone) return;
    Outcome<T> outcome;
    outcome.error = std::make_exception_ptr(Abandoned{});
    Executor& executor = *context.executor;
    executor.post([&executor, onDone = std::move(onDone), outcome = std::move(outcome)]() mutable {
      tellDone(executor, std::move(onDone), std::move(outcome));
    });
  }
};

}  // namespace detail

// Refers to a spawned task without keeping it alive.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::weak_ptr<detail::RootBase> root) : root_(std::move(root)) {}

  // Asks the task to stop: whatever it is suspended on resumes it with `Cancelled`.
  void cancel() const {
    if (auto root = root_.lock()) root->context.cancellation->cancel();
  }

  // True once the task has finished, and when it was released without finishing.
  bool isFinished() const {
    auto root = root_.lock();
    return !root || root->finished;
  }

 private:
  std::weak_ptr<detail::RootBase> root_;
};

// Starts `task` on `executor` by posting (never inline); tasks spawned one after another start
// in that order. The task owns itself from then on and is released when it finishes, or when
// nothing can resume it any more. `onDone`, when given, hears how it ended, exactly once: with
// `Abandoned` when the task was released unfinished. Without it, an exception of the detached task
// is dropped.
template <class T>
TaskHandle spawn(Executor& executor, Task<T> task,
                 std::type_identity_t<std::function<void(Outcome<T>)>> onDone = {}) {
  auto root = std::make_shared<detail::Root<T>>();
  root->task = std::move(task);
  root->onDone = std::move(onDone);
  root->context.executor = &executor;
  root->context.cancellation = std::make_shared<CancellationState>();
  root->context.root = std::static_pointer_cast<void>(root);
  auto handle = root->task.handle();
  handle.promise().context = &root->context;
  detail::Root<T>* raw = root.get();
  handle.promise().rootFinished = [raw]() {
    raw->finished = true;
    if (!raw->onDone) return;
    Outcome<T> outcome;
    auto& promise = raw->task.handle().promise();
    outcome.error = promise.exception;
    if constexpr (std::is_void_v<T>) {
      outcome.finished = true;
    } else {
      if (!promise.exception) outcome.value = std::move(promise.value);
    }
    detail::tellDone(*raw->context.executor, std::move(raw->onDone), std::move(outcome));
  };
  executor.post([root]() { root->task.handle().resume(); });
  return TaskHandle(std::static_pointer_cast<detail::RootBase>(root));
}

}  // namespace halvo
