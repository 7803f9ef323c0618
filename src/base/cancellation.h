#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace halvo {

// Thrown where a cancelled task next checks for cancellation or suspends.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "The operation was cancelled."; }
};

// The cancellation flag of one spawned task, shared by every task it awaits. Cancelling is
// cooperative: it sets the flag and tells whatever the task is suspended on, which then resumes
// the task with `Cancelled`; no suspended frame is ever destroyed by it.
class CancellationState {
 public:
  using CallbackId = std::uint64_t;

  bool isCancelled() const { return cancelled_; }

  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    auto callbacks = std::move(callbacks_);
    callbacks_.clear();
    for (auto& [id, callback] : callbacks) callback();
  }

  // Registers a callback run once on cancellation; runs it at once when already cancelled.
  CallbackId onCancel(std::function<void()> callback) {
    if (cancelled_) {
      callback();
      return 0;
    }
    auto id = nextId_++;
    callbacks_.emplace(id, std::move(callback));
    return id;
  }

  void removeCallback(CallbackId id) { callbacks_.erase(id); }

 private:
  bool cancelled_ = false;
  CallbackId nextId_ = 1;
  std::map<CallbackId, std::function<void()>> callbacks_;
};

// Removes its callback when it goes out of scope.
class CancellationRegistration {
 public:
  CancellationRegistration() = default;
  CancellationRegistration(std::weak_ptr<CancellationState> state, CancellationState::CallbackId id)
      : state_(std::move(state)), id_(id) {}
  CancellationRegistration(CancellationRegistration&& other) noexcept
      : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
  CancellationRegistration& operator=(CancellationRegistration&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~CancellationRegistration() { reset(); }

  void reset() {
    if (id_ != 0) {
      if (auto state = state_.lock()) state->removeCallback(id_);
    }
    id_ = 0;
    state_.reset();
  }

 private:
  std::weak_ptr<CancellationState> state_;
  CancellationState::CallbackId id_ = 0;
};

}  // namespace halvo
