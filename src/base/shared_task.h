#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/scope_guard.h"
#include "base/spawn.h"
#include "base/suspend.h"

namespace halvo {

// One piece of work that many callers await and that runs once: the first awaiter starts it on
// its own executor; every awaiter, earlier or later, gets a copy of its value or its exception.
// An awaiter that is cancelled stops waiting; the work itself goes on for the others.
template <class T>
class SharedTask {
 public:
  explicit SharedTask(std::function<Task<T>()> factory) : state_(std::make_shared<State>()) {
    state_->factory = std::move(factory);
  }

  bool isStarted() const { return state_->started; }
  bool isFinished() const { return state_->finished; }

  Task<T> get() const { return await(state_); }

 private:
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;

  struct State {
    std::function<Task<T>()> factory;
    bool started = false;
    bool finished = false;
    std::optional<Value> value;
    std::exception_ptr error;
    std::vector<Resumer<T>> waiters;
  };

  static void deliver(const State& state, Resumer<T>& waiter) {
    if (state.error) {
      waiter.fail(state.error);
    } else if constexpr (std::is_void_v<T>) {
      waiter.resume();
    } else {
      waiter.resume(*state.value);
    }
  }

  static Task<void> run(std::shared_ptr<State> state) {
    // Waiters hold their tasks alive; if this work is dropped without finishing (its executor
    // went away), they are dropped with it instead of waiting forever.
    ScopeGuard release([&state]() {
      auto waiters = std::move(state->waiters);
      state->waiters.clear();
      if (state->finished) {
        for (auto& waiter : waiters) deliver(*state, waiter);
      }
    });
    try {
      if constexpr (std::is_void_v<T>) {
        co_await state->factory();
        state->value.emplace(true);
      } else {
        state->value.emplace(co_await state->factory());
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    state->finished = true;
  }

  static void join(const std::shared_ptr<State>& state, Resumer<T> waiter) {
    if (state->finished) {
      deliver(*state, waiter);
      return;
    }
    state->waiters.push_back(waiter);
    if (!state->started) {
      state->started = true;
      spawn(waiter.executor(), run(state));
    }
  }

  static Task<T> await(std::shared_ptr<State> state) {
    auto joined = suspendUntil<T>([state](Resumer<T> waiter) { join(state, std::move(waiter)); });
    if constexpr (std::is_void_v<T>) {
      co_await joined;
    } else {
      T value = co_await joined;
      co_return value;
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace halvo
