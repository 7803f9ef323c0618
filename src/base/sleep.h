#pragma once

#include <coroutine>
#include <memory>

#include "base/suspend.h"
#include "base/task.h"

namespace halvo {

// Suspends for `duration` on the task's executor clock; throws `Cancelled` when the task is
// cancelled before or while it sleeps.
inline auto sleep(Duration duration) {
  return suspendUntil<void>([duration](Resumer<void> resumer) {
    Executor& executor = resumer.executor();
    TimerId timer = executor.postAfter(duration, [resumer]() mutable { resumer.resume(); });
    resumer.onCancel([timer, &executor](Resumer<void>& self) {
      self.fail(Cancelled{});
      executor.cancelTimer(timer);
    });
  });
}

// Lets other posted work run, then continues.
inline auto yieldNow() {
  return suspendUntil<void>([](Resumer<void> resumer) {
    resumer.executor().post([resumer]() mutable { resumer.resume(); });
  });
}

namespace detail {

struct CheckCancellationAwaiter {
  bool cancelled = false;
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> handle) noexcept {
    cancelled = contextOf(handle).cancellation->isCancelled();
    return false;
  }
  void await_resume() const {
    if (cancelled) throw Cancelled{};
  }
};

struct CurrentContextAwaiter {
  TaskContext* context = nullptr;
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> handle) noexcept {
    context = &contextOf(handle);
    return false;
  }
  TaskContext& await_resume() const noexcept { return *context; }
};

}  // namespace detail

// `co_await checkCancellation();` throws `Cancelled` when the current task has been cancelled.
inline detail::CheckCancellationAwaiter checkCancellation() { return {}; }

// `co_await isCancelled()` answers whether the current task has been cancelled, without throwing.
inline Task<bool> isCancelled() {
  auto& context = co_await detail::CurrentContextAwaiter{};
  co_return context.cancellation->isCancelled();
}

// `Executor& executor = co_await currentExecutor();`
inline Task<Executor*> currentExecutor() {
  auto& context = co_await detail::CurrentContextAwaiter{};
  co_return context.executor;
}

}  // namespace halvo
