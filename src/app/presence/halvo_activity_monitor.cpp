#include "app/presence/halvo_activity_monitor.h"

#include <cmath>
#include <utility>

namespace halvo {

std::shared_ptr<HalvoActivityMonitor> HalvoActivityMonitor::make(std::shared_ptr<HalvoPresencePublisher> publisher,
                                                         std::shared_ptr<ActivitySources> sources,
                                                         Executor& executor) {
  return std::shared_ptr<HalvoActivityMonitor>(
      new HalvoActivityMonitor(std::move(publisher), std::move(sources), executor));
}

HalvoActivityMonitor::HalvoActivityMonitor(std::shared_ptr<HalvoPresencePublisher> publisher,
                                   std::shared_ptr<ActivitySources> sources, Executor& executor)
    : publisher_(std::move(publisher)), sources_(std::move(sources)), executor_(executor) {}

HalvoActivityMonitor::~HalvoActivityMonitor() {
  if (timer_) executor_.cancelTimer(*timer_);
}

HalvoActivityMonitor::Activity HalvoActivityMonitor::decide(const HalvoActivityPolicy& policy, double idleSeconds) {
  if (policy.sleeping) return Activity::offline;
  if (!policy.sessionActive || policy.locked || policy.screensSleeping) return Activity::away;
  // An idle time nobody could read counts as away, as does a nonsensical one.
  if (!std::isfinite(idleSeconds) || idleSeconds < 0) return Activity::away;
  if (idleSeconds >= kIdleLimitSeconds) return Activity::away;
  return Activity::active;
}

void HalvoActivityMonitor::start() {
  if (timer_) return;
  stopped_ = false;
  std::weak_ptr<HalvoActivityMonitor> weak = weak_from_this();
  sources_->start([weak](ActivityEvent event) {
    if (auto self = weak.lock()) self->handle(event);
  });
  readLockState();
  scheduleTick();
  publish();
}

void HalvoActivityMonitor::stop() {
  if (timer_) {
    executor_.cancelTimer(*timer_);
    timer_.reset();
  }
  sources_->stop();
  stopped_ = true;
  publishActivity(Activity::offline);
}

void HalvoActivityMonitor::publish() {
  if (stopped_) return;
  publishActivity(decide(policy_, sources_->idleSeconds()));
}

void HalvoActivityMonitor::publishActivity(Activity activity) { publisher_->publish(activity, sources_->uptimeSeconds()); }

void HalvoActivityMonitor::readLockState() {
  const std::optional<ConsoleSession> session = sources_->consoleSession();
  if (!session) return;
  policy_.sessionActive = session->onConsole.value_or(true);
  policy_.locked = session->screenLocked.value_or(false);
}

void HalvoActivityMonitor::workspaceChanged(ActivityEvent event) {
  // Waking, the displays coming back and the session returning to the console each re-read the
  // lock state, so a screen locked meanwhile is seen at once.
  switch (event) {
    case ActivityEvent::willSleep:
      policy_.sleeping = true;
      break;
    case ActivityEvent::didWake:
      policy_.sleeping = false;
      readLockState();
      break;
    case ActivityEvent::screensDidSleep:
      policy_.screensSleeping = true;
      break;
    case ActivityEvent::screensDidWake:
      policy_.screensSleeping = false;
      readLockState();
      break;
    case ActivityEvent::sessionDidResignActive:
      policy_.sessionActive = false;
      break;
    case ActivityEvent::sessionDidBecomeActive:
      policy_.sessionActive = true;
      readLockState();
      break;
    default:
      break;
  }
  publish();
}

void HalvoActivityMonitor::screenLocked() {
  policy_.locked = true;
  publish();
}

void HalvoActivityMonitor::screenUnlocked() {
  policy_.locked = false;
  publish();
}

void HalvoActivityMonitor::handle(ActivityEvent event) {
  switch (event) {
    case ActivityEvent::screenLocked:
      screenLocked();
      break;
    case ActivityEvent::screenUnlocked:
      screenUnlocked();
      break;
    case ActivityEvent::consoleSessionFound:
      // The session could not be read when watching began; read it now that it can.
      readLockState();
      publish();
      break;
    default:
      workspaceChanged(event);
      break;
  }
}

// A repeating one-second timer whose every tick only posts the work to the main loop. The work
// first lets the sources without change notifications report, then publishes.
void HalvoActivityMonitor::scheduleTick() {
  std::weak_ptr<HalvoActivityMonitor> weak = weak_from_this();
  timer_ = executor_.postAfter(kTick, [weak]() {
    auto self = weak.lock();
    if (!self || !self->timer_) return;
    self->scheduleTick();
    self->executor_.post([weak]() {
      if (auto monitor = weak.lock()) {
        monitor->sources_->poll();
        monitor->publish();
      }
    });
  });
}

}  // namespace halvo
