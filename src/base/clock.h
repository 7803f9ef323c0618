#pragma once

#include <chrono>

namespace halvo {

using Duration = std::chrono::milliseconds;

// Wall time in milliseconds since 1970 (read afresh at every comparison) and monotonic uptime.
// Wall time is a double because every stored record and wire field carries it that way.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double nowMilliseconds() const = 0;
  virtual Duration uptime() const = 0;
};

class SystemClock final : public Clock {
 public:
  double nowMilliseconds() const override;
  Duration uptime() const override;
};

// Driven by ManualExecutor: time moves only when a test advances it, so equality edges
// ("an expiry equal to now counts as passed") can be hit exactly.
class VirtualClock final : public Clock {
 public:
  static constexpr double kDefaultWallMilliseconds = 1'800'000'000'000.0;

  double nowMilliseconds() const override { return wall_; }
  Duration uptime() const override { return uptime_; }

  void setWallMilliseconds(double wall) { wall_ = wall; }
  void advance(Duration by) {
    uptime_ += by;
    wall_ += static_cast<double>(by.count());
  }

 private:
  double wall_ = kDefaultWallMilliseconds;
  Duration uptime_{0};
};

}  // namespace halvo
