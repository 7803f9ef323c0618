#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/task.h"

namespace halvo {

template <class T>
class Resumer;

namespace detail {

template <class T>
struct ResumerLink;

// The meeting point of a suspended task and the operation it waits for.
template <class T>
struct CompletionCore final : Suspension {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;

  std::optional<Value> value;
  std::exception_ptr error;
  // Set once the task was resumed, or released without resuming; later results are ignored.
  bool settled = false;
  std::coroutine_handle<> waiter;
  // Valid while the core is unsettled: the executor abandons its suspensions before it goes.
  Executor* executor = nullptr;
  std::uint64_t suspensionId = 0;
  // The spawned root of the waiting task: held until the task is resumed or the operation is
  // abandoned, so a suspended task stays alive exactly as long as something can resume it.
  std::shared_ptr<void> keepAlive;
  CancellationRegistration registration;
  std::function<void(Resumer<T>&)> onCancel;
  std::weak_ptr<ResumerLink<T>> link;

  // Marks the suspension as over: no cancellation reaches it and the executor forgets it.
  void finish() {
    settled = true;
    registration.reset();
    onCancel = nullptr;
    if (suspensionId != 0) executor->removeSuspension(std::exchange(suspensionId, 0));
  }

  void settle() {
    finish();
    // Resumption is always posted, never inline: the operation's callback finishes before the
    // task continues, and the task continues on its own executor.
    executor->post([keep = std::move(keepAlive), handle = waiter]() { handle.resume(); });
  }

  // The executor is being destroyed and still takes posts: the task is released here, which
  // destroys its frames and runs their scope guards, and nothing of the executor is kept.
  void abandon() override {
    if (settled) return;
    finish();
    executor = nullptr;
    auto keep = std::move(keepAlive);
  }

  void cancelRequested();
};

// Every Resumer of one suspension shares one link. When the last one goes away without settling
// (its operation was dropped, for example by an executor that is being destroyed), the task can
// never resume, so its root is released, which destroys its frames and runs their scope guards.
template <class T>
struct ResumerLink {
  std::shared_ptr<CompletionCore<T>> core;
  ~ResumerLink() {
    if (core->settled) return;
    core->finish();
    if (core->keepAlive) {
      // Released from the loop rather than here: the operation may be dropping its resumer from
      // inside the very frame that the release would destroy.
      core->executor->post([keep = std::move(core->keepAlive)]() {});
    }
  }
};

}  // namespace detail

// Handed to an asynchronous operation; resumes the waiting task exactly once. Later calls,
// and calls after the task was cancelled, are ignored.
template <class T>
class Resumer {
 public:
  explicit Resumer(std::shared_ptr<detail::ResumerLink<T>> link) : link_(std::move(link)) {}

  template <class U = T>
    requires(!std::is_void_v<U>)
  void resume(U value) {
    auto& core = *link_->core;
    if (core.settled) return;
    core.value.emplace(std::move(value));
    core.settle();
  }

  void resume()
    requires std::is_void_v<T>
  {
    auto& core = *link_->core;
    if (core.settled) return;
    core.value.emplace(true);
    core.settle();
  }

  void fail(std::exception_ptr error) {
    auto& core = *link_->core;
    if (core.settled) return;
    core.error = std::move(error);
    core.settle();
  }

  template <class E>
  void fail(E error) {
    fail(std::make_exception_ptr(std::move(error)));
  }

  bool isSettled() const { return link_->core->settled; }
  // The executor the task resumes on; for use while the operation is pending.
  Executor& executor() const { return *link_->core->executor; }

  // What to do when the waiting task is cancelled while the operation is pending. Without a
  // handler the task resumes at once with `Cancelled` and a late result is ignored. The handler
  // gets a resumer as its argument; it must not capture one, or the operation could never be
  // seen as abandoned.
  void onCancel(std::function<void(Resumer<T>&)> handler) {
    auto& core = *link_->core;
    if (core.settled) return;
    core.onCancel = std::move(handler);
  }

 private:
  std::shared_ptr<detail::ResumerLink<T>> link_;
};

namespace detail {

template <class T>
void CompletionCore<T>::cancelRequested() {
  if (settled) return;
  auto strong = link.lock();
  if (!strong) return;
  Resumer<T> self(strong);
  if (onCancel) {
    auto handler = std::move(onCancel);
    onCancel = nullptr;
    handler(self);
  } else {
    self.fail(Cancelled{});
  }
}

template <class T, class Start>
class SuspendAwaiter {
 public:
  explicit SuspendAwaiter(Start start) : start_(std::move(start)) {}

  bool await_ready() const noexcept { return false; }

  template <class P>
  bool await_suspend(std::coroutine_handle<P> handle) {
    TaskContext& context = contextOf(handle);
    core_ = std::make_shared<CompletionCore<T>>();
    core_->executor = context.executor;
    core_->waiter = handle;
    if (context.cancellation->isCancelled()) {
      core_->error = std::make_exception_ptr(Cancelled{});
      core_->settled = true;
      return false;
    }
    core_->keepAlive = context.root.lock();
    core_->suspensionId = context.executor->addSuspension(core_);
    auto link = std::make_shared<ResumerLink<T>>();
    link->core = core_;
    core_->link = link;
    std::weak_ptr<CompletionCore<T>> weak = core_;
    auto id = context.cancellation->onCancel([weak]() {
      if (auto core = weak.lock()) core->cancelRequested();
    });
    core_->registration = CancellationRegistration(context.cancellation, id);
    start_(Resumer<T>(std::move(link)));
    return true;
  }

  T await_resume() {
    if (core_->error) std::rethrow_exception(core_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*core_->value);
  }

 private:
  Start start_;
  std::shared_ptr<CompletionCore<T>> core_;
};

}  // namespace detail

// Suspends the current task and calls `start(Resumer<T>)`, which begins an asynchronous operation
// that later resumes the task with a value or an exception. This is the one adapter through which
// callbacks of the platform (GLib, libsoup, timers) become awaitable.
template <class T, class Start>
auto suspendUntil(Start start) {
  return detail::SuspendAwaiter<T, Start>(std::move(start));
}

}  // namespace halvo
