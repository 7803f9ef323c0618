#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "app/presence/halvo_presence_publisher.h"
#include "base/executor.h"
#include "platform/activity_sources.h"

namespace halvo {

// What the activity monitor knows of this machine besides the idle time.
struct HalvoActivityPolicy {
  bool sleeping = false;         // the system is going to sleep or asleep
  bool locked = false;           // the screen is locked
  bool screensSleeping = false;  // the displays are asleep
  bool sessionActive = true;     // this login session is the one on the console

  friend bool operator==(const HalvoActivityPolicy&, const HalvoActivityPolicy&) = default;
};

// Decides whether the user is active, away or offline from the state of this machine (sleep, the
// displays, the login session on the console, the screen lock) and the time since the last input,
// and hands the result to the presence publisher once a second and on every change it observes.
// It makes no request itself: the publisher decides what reaches the server.
//
// Lives on the main loop; the sources' events and the timer's ticks hold it weakly.
class HalvoActivityMonitor : public std::enable_shared_from_this<HalvoActivityMonitor> {
 public:
  using Activity = HalvoPresencePublisher::Activity;

  // Idle for this long or longer counts as away.
  static constexpr double kIdleLimitSeconds = 300.0;
  static constexpr std::chrono::milliseconds kTick{1000};

  // The monitor owns its publisher. `executor` is the main loop; it must outlive the monitor.
  static std::shared_ptr<HalvoActivityMonitor> make(std::shared_ptr<HalvoPresencePublisher> publisher,
                                                std::shared_ptr<ActivitySources> sources, Executor& executor);
  ~HalvoActivityMonitor();
  HalvoActivityMonitor(const HalvoActivityMonitor&) = delete;
  HalvoActivityMonitor& operator=(const HalvoActivityMonitor&) = delete;

  // Begins observing and publishing; does nothing while running.
  void start();
  // Ends observing and publishes offline, whether or not the monitor was running. Nothing is
  // published after it until the next start: the leave has ended the stretch of presence, and a
  // report after it would begin a new one that no leave ever ends.
  void stop();
  // Computes the activity now and hands it to the publisher, whether or not the monitor runs;
  // does nothing between a stop and the next start.
  void publish();
  // Refreshes `sessionActive` and `locked` from the login session; leaves both as they were when
  // the session cannot be read.
  void readLockState();

  // What the sources report, by kind.
  void workspaceChanged(ActivityEvent event);
  void screenLocked();
  void screenUnlocked();

  // First match wins: sleeping is offline; a session off the console, a locked screen or sleeping
  // displays are away; an idle time that is not a finite number of at least 0 is away; one of at
  // least the limit is away; anything else is active.
  static Activity decide(const HalvoActivityPolicy& policy, double idleSeconds);

  const HalvoActivityPolicy& policy() const { return policy_; }
  bool isRunning() const { return timer_.has_value(); }
  const std::shared_ptr<HalvoPresencePublisher>& publisher() const { return publisher_; }

 private:
  HalvoActivityMonitor(std::shared_ptr<HalvoPresencePublisher> publisher, std::shared_ptr<ActivitySources> sources,
                   Executor& executor);

  void handle(ActivityEvent event);
  void scheduleTick();
  void publishActivity(Activity activity);

  std::shared_ptr<HalvoPresencePublisher> publisher_;
  std::shared_ptr<ActivitySources> sources_;
  Executor& executor_;
  HalvoActivityPolicy policy_;
  std::optional<TimerId> timer_;
  bool stopped_ = false;
};

}  // namespace halvo
