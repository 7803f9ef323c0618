#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/cancellation.h"
#include "base/executor.h"

namespace halvo {

template <class T>
class Task;

namespace detail {

// What a spawned task and every task it awaits share: the executor it resumes on, its
// cancellation flag and a weak reference to the spawned root, which anything the task is
// suspended on holds strongly until it resumes the task.
struct TaskContext {
  Executor* executor = nullptr;
  std::shared_ptr<CancellationState> cancellation;
  std::weak_ptr<void> root;
};

struct PromiseBase {
  TaskContext* context = nullptr;
  std::coroutine_handle<> continuation;
  std::exception_ptr exception;
  // Set on the outermost task of a spawn only; told when that task has finished.
  std::function<void()> rootFinished;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> handle) noexcept {
      PromiseBase& promise = handle.promise();
      if (promise.continuation) return promise.continuation;
      if (promise.rootFinished) promise.rootFinished();
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept { exception = std::current_exception(); }
};

template <class P>
TaskContext& contextOf(std::coroutine_handle<P> handle) {
  static_assert(std::is_base_of_v<PromiseBase, P>, "only halvo::Task coroutines can await this");
  return *static_cast<PromiseBase&>(handle.promise()).context;
}

template <class T>
struct TaskPromise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& result) {
    value.emplace(std::forward<U>(result));
  }
  T take() {
    if (exception) std::rethrow_exception(exception);
    return std::move(*value);
  }
};

template <>
struct TaskPromise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (exception) std::rethrow_exception(exception);
  }
};

}  // namespace detail

// A lazily started coroutine. Awaiting it runs it on the awaiting task's executor with the
// awaiting task's cancellation flag; its result or exception (with its dynamic type intact)
// comes back to the awaiter. A task runs only when awaited or spawned (spawn.h).
//
// A coroutine's parameters live in its frame but a lambda's captures do not: write coroutines
// as functions that take what they need by value (shared_ptr for collaborators they keep
// alive, weak_ptr where they must not), never as capturing lambdas.
//
// Name a task or an awaiter in a local before awaiting it (`auto sending = send(request);`
// then `co_await std::move(sending);`) and write no lambda inside a `co_await` expression.
// clang, which builds the project, gets both forms right; GCC 12 destroys the temporaries of
// such an expression twice, and keeping to the rule keeps our code clear of that fault.
template <class T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle handle) noexcept : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool valid() const noexcept { return static_cast<bool>(handle_); }
  Handle handle() const noexcept { return handle_; }

  struct Awaiter {
    Handle handle;
    bool await_ready() const noexcept { return !handle || handle.done(); }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiting) noexcept {
      handle.promise().context = &detail::contextOf(awaiting);
      handle.promise().continuation = awaiting;
      return handle;
    }
    T await_resume() { return handle.promise().take(); }
  };

  Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

 private:
  Handle handle_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace halvo
