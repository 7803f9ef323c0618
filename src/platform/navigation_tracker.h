#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/executor.h"
#include "platform/web_view.h"

namespace halvo {

// Turns the engine's main-frame load events into the navigation events of WebView. The engine
// reports loads without any identity of their own, so this is where tokens come from and where
// each event is tied to one:
// - a load the view asks for gets its token at once (expectLoad); its start is recognised by the
//   URL the engine reports for it (the engine reports none when the load replaced another one
//   asked for before that one started), and a start with any other URL is a load the page began
//   itself, which gets a fresh token;
// - a failure and the finish belong to the navigation that started last; the engine always
//   follows a failure with a finish, which is not a finish at all and is swallowed;
// - the engine has no time-out of its own for a main load, so a watchdog stops a load that has
//   not committed after `kWatchdog` without progress (a redirect or a progress report restarts
//   it) and reports it as timed out. Once the first answer has committed, the page is there:
//   a slow image or a long poll afterwards must not turn it into an error.
class NavigationTracker {
 public:
  static constexpr Duration kWatchdog = std::chrono::seconds(60);
  // Loads asked for whose start has not been seen. Each later start of another load makes them
  // less likely to come, so only the newest few are kept.
  static constexpr std::size_t kExpectedLimit = 8;

  // `sink` hears the navigation events; `stopLoad` stops the engine's current load when the
  // watchdog gives up on it. Both must outlive the tracker.
  NavigationTracker(Executor& executor, WebViewObserver& sink, std::function<void()> stopLoad);
  ~NavigationTracker();
  NavigationTracker(const NavigationTracker&) = delete;
  NavigationTracker& operator=(const NavigationTracker&) = delete;

  // A load the view has just asked the engine for. `uri` is the engine's own spelling of the
  // request's URL, read back right after asking, which is what its start will report.
  NavigationToken expectLoad(std::string uri);

  // The engine's events for the main frame, in the order it reports them.
  void started(std::string_view uri);
  void redirected();
  void committed();
  void finished();
  void failed(NavigationError error);
  // Any sign that the current load is still moving (its estimated progress changed).
  void progressed();
  void webProcessTerminated(WebProcessTermination reason);

  // The navigation whose events arrive now, until it finishes or the process ends.
  std::optional<NavigationToken> active() const;

 private:
  struct Expected {
    NavigationToken token;
    std::string uri;
  };
  struct Active {
    NavigationToken token;
    bool committed = false;
    // Failed or timed out: what the engine still reports for it is not told.
    bool ended = false;
  };

  NavigationToken tokenForStart(std::string_view uri);
  void armWatchdog();
  void cancelWatchdog();
  void watchdogFired();

  Executor& executor_;
  WebViewObserver& sink_;
  std::function<void()> stopLoad_;
  std::vector<Expected> expected_;
  std::optional<Active> active_;
  std::optional<TimerId> watchdog_;
};

}  // namespace halvo
