/*
 * Reads wall time from the system clock, which may jump, and uptime from the steady clock, which
 * never goes backwards.
 */
#include "base/clock.h"

namespace halvo {

double SystemClock::nowMilliseconds() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double, std::milli>(since).count();
}

Duration SystemClock::uptime() const {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace halvo
