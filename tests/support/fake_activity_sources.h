#pragma once

#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "platform/activity_sources.h"

namespace halvo::test {

// Activity sources a test sets by hand: the session state, the idle time and what the displays'
// poll reports, with uptime read from the given (virtual) clock. Events reach the watcher only
// while it watches, as the real sources behave.
class FakeActivitySources final : public ActivitySources {
 public:
  explicit FakeActivitySources(const Clock& clock) : clock_(clock) {}

  // What consoleSession() answers while watching.
  std::optional<ConsoleSession> session = ConsoleSession{true, false};
  // What idleSeconds() answers; NaN for an unknown idle time.
  double idle = 0;
  // Events the next poll() reports, in order.
  std::vector<ActivityEvent> onNextPoll;

  int starts = 0;
  int stops = 0;
  int polls = 0;

  bool watching() const { return static_cast<bool>(handler_); }

  // Reports an event as the desktop would; ignored while nobody watches.
  void emit(ActivityEvent event) {
    if (handler_) handler_(event);
  }

  void start(EventHandler handler) override {
    ++starts;
    handler_ = std::move(handler);
  }
  void stop() override {
    ++stops;
    handler_ = nullptr;
  }
  std::optional<ConsoleSession> consoleSession() const override {
    return handler_ ? session : std::nullopt;
  }
  double idleSeconds() override { return idle; }
  void poll() override {
    ++polls;
    auto events = std::move(onNextPoll);
    onNextPoll.clear();
    for (ActivityEvent event : events) emit(event);
  }
  double uptimeSeconds() const override {
    return std::chrono::duration<double>(clock_.uptime()).count();
  }

  static constexpr double kUnknownIdle = std::numeric_limits<double>::quiet_NaN();

 private:
  const Clock& clock_;
  EventHandler handler_;
};

}  // namespace halvo::test
