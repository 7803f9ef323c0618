#include "platform/navigation_tracker.h"

#include <atomic>
#include <utility>

namespace halvo {

namespace {

// Tokens are unique in the process, across views, so a token of one view never equals another's.
NavigationToken nextToken() {
  static std::atomic<std::uint64_t> counter{0};
  return NavigationToken(++counter);
}

}  // namespace

NavigationTracker::NavigationTracker(Executor& executor, WebViewObserver& sink, std::function<void()> stopLoad)
    : executor_(executor), sink_(sink), stopLoad_(std::move(stopLoad)) {}

NavigationTracker::~NavigationTracker() { cancelWatchdog(); }

NavigationToken NavigationTracker::expectLoad(std::string uri) {
  const NavigationToken token = nextToken();
  if (expected_.size() == kExpectedLimit) expected_.erase(expected_.begin());
  expected_.push_back(Expected{token, std::move(uri)});
  return token;
}

NavigationToken NavigationTracker::tokenForStart(std::string_view uri) {
  // The newest load asked for with this URL; older ones were replaced by it before they started.
  // A start without a URL comes when a load asked for replaced another one before that one
  // started: it is the newest load asked for.
  for (auto it = expected_.rbegin(); it != expected_.rend(); ++it) {
    if (it->uri == uri || uri.empty()) {
      const NavigationToken token = it->token;
      expected_.erase(expected_.begin(), it.base());
      return token;
    }
  }
  return nextToken();
}

void NavigationTracker::started(std::string_view uri) {
  cancelWatchdog();
  const NavigationToken token = tokenForStart(uri);
  active_ = Active{token};
  armWatchdog();
  sink_.didStartNavigation(token);
}

void NavigationTracker::redirected() { progressed(); }

void NavigationTracker::progressed() {
  if (active_ && !active_->ended && !active_->committed) armWatchdog();
}

void NavigationTracker::committed() {
  if (!active_ || active_->ended) return;
  cancelWatchdog();
  active_->committed = true;
  sink_.didCommitNavigation(active_->token);
}

void NavigationTracker::finished() {
  if (!active_) return;
  const Active ending = *active_;
  active_.reset();
  cancelWatchdog();
  if (!ending.ended) sink_.didFinishNavigation(ending.token);
}

void NavigationTracker::failed(NavigationError error) {
  if (!active_ || active_->ended) return;
  active_->ended = true;
  cancelWatchdog();
  sink_.didFailNavigation(active_->token, error);
}

void NavigationTracker::webProcessTerminated(WebProcessTermination reason) {
  active_.reset();
  cancelWatchdog();
  sink_.webProcessDidTerminate(reason);
}

std::optional<NavigationToken> NavigationTracker::active() const {
  if (!active_) return std::nullopt;
  return active_->token;
}

void NavigationTracker::armWatchdog() {
  cancelWatchdog();
  watchdog_ = executor_.postAfter(kWatchdog, [this]() {
    watchdog_.reset();
    watchdogFired();
  });
}

void NavigationTracker::cancelWatchdog() {
  if (watchdog_) executor_.cancelTimer(*watchdog_);
  watchdog_.reset();
}

void NavigationTracker::watchdogFired() {
  if (!active_ || active_->ended) return;
  active_->ended = true;
  const NavigationToken token = active_->token;
  // Stopped before it is told, so that a listener that loads again at once (a reconnect) is not
  // stopped as well. The engine's own report of the stop is swallowed as part of this failure.
  stopLoad_();
  sink_.didFailNavigation(token, NavigationError{NavigationError::Kind::timedOut, NavigationError::kTimedOutMessage});
}

}  // namespace halvo
