#pragma once

#include <functional>
#include <optional>

namespace halvo {

// Something the desktop reports about this machine's activity, as it happens.
enum class ActivityEvent {
  willSleep,               // the system is about to sleep
  didWake,                 // the system woke from sleep
  screensDidSleep,         // the displays powered down
  screensDidWake,          // the displays came back on
  sessionDidResignActive,  // this login session left the console (another session took the seat)
  sessionDidBecomeActive,  // this login session is on the console again
  screenLocked,            // the screen was locked
  screenUnlocked,          // the screen was unlocked
  consoleSessionFound,     // consoleSession() can now be read (it could not when watching began)
};

// The state of this login session as the session manager holds it. A value it does not give is
// none, and the reader decides what that means.
struct ConsoleSession {
  std::optional<bool> onConsole;
  std::optional<bool> screenLocked;
};

// Where the activity monitor learns whether the user is here: sleep and wake, the login session
// being on the console, the screen lock, the displays' power, the time since the last input and
// the system's uptime. Every source is optional: one whose service is missing reports nothing, and
// the others keep working. Everything runs on the main loop.
class ActivitySources {
 public:
  using EventHandler = std::function<void(ActivityEvent)>;

  virtual ~ActivitySources() = default;

  // Begins watching; `handler` is told of every event, on the main loop, until stop(). Starting
  // again while watching replaces the handler.
  virtual void start(EventHandler handler) = 0;

  // Ends watching; no event is reported after it returns.
  virtual void stop() = 0;

  // The login session's state now; none when there is no session to read (no session manager,
  // not watching, or not found yet).
  virtual std::optional<ConsoleSession> consoleSession() const = 0;

  // Seconds since the last input event; NaN when no source can tell.
  virtual double idleSeconds() = 0;

  // Reads the sources that have no change notification of their own (the displays' power) and
  // reports what changed since the last poll as events, before it returns. The monitor calls it
  // with its one-second tick.
  virtual void poll() = 0;

  // Seconds of system uptime on a monotonic clock that stands still while the system sleeps.
  virtual double uptimeSeconds() const = 0;
};

}  // namespace halvo
