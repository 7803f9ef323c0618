#pragma once

#include <cstdint>
#include <functional>

#include "base/clock.h"

namespace halvo {

using TimerId = std::uint64_t;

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
};

}  // namespace halvo
