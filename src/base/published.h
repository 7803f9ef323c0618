#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/scope_guard.h"

namespace halvo {

// Unsubscribes when it goes out of scope.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  std::function<void()> cancel_;
};

// Observable state of a long-lived component. Views subscribe and are told of every assignment,
// on the loop that made it; a subscriber may unsubscribe itself or others while being told.
//
// An assignment made while subscribers are being told of an earlier one (a subscriber that
// corrects the value it was told) waits until every subscriber has heard the earlier one, so each
// subscriber hears every value, once, in the order they were assigned. `get()` always reads the
// latest value. The component may be destroyed by a subscriber while the others are being told.
template <class T>
class Published {
 public:
  using Observer = std::function<void(const T&)>;

  Published() : state_(std::make_shared<State>()) {}
  explicit Published(T initial) : value_(std::move(initial)), state_(std::make_shared<State>()) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  void set(T value) {
    value_ = std::move(value);
    // Everything below works on the shared state alone, which a subscriber cannot destroy.
    auto state = state_;
    state->pending.push_back(value_);
    if (state->notifying) return;
    state->notifying = true;
    ScopeGuard done([&state]() {
      state->notifying = false;
      state->pending.clear();
    });
    while (!state->pending.empty()) {
      const T told = std::move(state->pending.front());
      state->pending.pop_front();
      std::vector<std::uint64_t> ids;
      for (auto& [id, observer] : state->byId) ids.push_back(id);
      for (auto id : ids) {
        auto found = state->byId.find(id);
        if (found == state->byId.end()) continue;
        auto observer = found->second;
        observer(told);
      }
    }
  }

  Published& operator=(T value) {
    set(std::move(value));
    return *this;
  }

  [[nodiscard]] Subscription subscribe(Observer observer) {
    auto id = state_->nextId++;
    state_->byId.emplace(id, std::move(observer));
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, id]() {
      if (auto state = weak.lock()) state->byId.erase(id);
    });
  }

 private:
  struct State {
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, Observer> byId;
    // Values assigned and not yet told to every subscriber, oldest first.
    std::deque<T> pending;
    bool notifying = false;
  };

  T value_{};
  std::shared_ptr<State> state_;
};

}  // namespace halvo
