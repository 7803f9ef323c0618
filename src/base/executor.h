#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/clock.h"

namespace halvo {

using TimerId = std::uint64_t;

namespace detail {

// A task suspended until an operation resumes it (suspend.h).
class Suspension {
 public:
  virtual ~Suspension() = default;
  // The executor the task would resume on is going away: release the task now and ignore
  // whatever the operation reports later.
  virtual void abandon() = 0;
};

}  // namespace detail

// Runs callables on one loop. Every component of a program lives on its main loop, so
// "back on the main thread" is always a post to the same executor.
class Executor {
 public:
  virtual ~Executor() = default;

  // Runs `work` later on the loop, never inline, in the order of posting.
  virtual void post(std::function<void()> work) = 0;

  // Runs `work` once `delay` has passed on this executor's clock; delays are never negative.
  virtual TimerId postAfter(Duration delay, std::function<void()> work) = 0;

  // Cancels a timer that has not fired yet; unknown or fired ids are ignored.
  virtual void cancelTimer(TimerId id) = 0;

  virtual const Clock& clock() const = 0;

  // The tasks suspended on an operation that will resume them here, as suspendUntil registers
  // them, so that the executor can release them when it goes away.
  std::uint64_t addSuspension(std::weak_ptr<detail::Suspension> suspension) {
    auto id = nextSuspension_++;
    suspensions_.emplace(id, std::move(suspension));
    return id;
  }
  void removeSuspension(std::uint64_t id) { suspensions_.erase(id); }

 protected:
  // Every executor calls this first in its destructor, while it still takes posts. An operation
  // that outlives the executor (a network read, a D-Bus call) holds the task it would resume;
  // this releases each such task here, running its scope guards while the executor they may
  // post to still exists, and makes the operation's late result be ignored without touching the
  // executor.
  void abandonSuspensions() {
    while (!suspensions_.empty()) {
      auto suspensions = std::move(suspensions_);
      suspensions_.clear();
      for (auto& [id, weak] : suspensions) {
        if (auto suspension = weak.lock()) suspension->abandon();
      }
    }
  }

 private:
  std::map<std::uint64_t, std::weak_ptr<detail::Suspension>> suspensions_;
  std::uint64_t nextSuspension_ = 1;
};

}  // namespace halvo
