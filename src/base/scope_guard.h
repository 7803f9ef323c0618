#pragma once

#include <utility>

namespace halvo {

// Runs its callable on every exit of the scope that holds it: return, exception, and the
// destruction of a suspended coroutine frame (unlock and close the lock file, cancel a transfer).
template <class F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F onExit) : onExit_(std::move(onExit)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (active_) onExit_();
  }
  void dismiss() noexcept { active_ = false; }

 private:
  F onExit_;
  bool active_ = true;
};

}  // namespace halvo
