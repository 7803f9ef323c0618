#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/web/halvo_navigation_state.h"
#include "base/published.h"
#include "base/url.h"
#include "platform/web_view.h"

namespace halvo {

// The main web view's state as the rest of the shell sees it: whether the page is loading, the
// offline text, the unread count, the open-target script waiting for the page, and the two
// closures through which the shell cancels downloads and closes a page-opened incoming-call
// window. Exactly one exists, made by the composition root and kept for the life of the process;
// everything here runs on the main loop.
class HalvoWebModel {
 public:
  // The highest unread count the model holds.
  static constexpr int kUnreadLimit = 99999;
  // The offline text after the main web view's content process ended.
  static constexpr const char* kReloadNeededText = "Halvo needs to reload. Choose Reconnect to continue.";

  // Main-frame navigation bookkeeping; made with the model, never replaced.
  HalvoNavigationState navigation;
  // A main-frame navigation of the main web view is in progress.
  Published<bool> isLoading{false};
  // The offline panel's text; none while the page is usable. Written only by load() and by the
  // navigation events below.
  Published<std::optional<std::string>> loadError;
  // The main web view, once it is built.
  std::weak_ptr<WebView> webView;
  // An open-target script waiting until the page can run it; a new one replaces a waiting one.
  std::optional<std::string> pendingOpenScript;
  // Cancels every download of the main web view (set when the web view is built).
  std::function<void()> clearExports;
  // Closes a page-opened call window that is in incoming mode (set when the web view is built).
  std::function<void()> closeIncomingDisplay;

  // The unread count the page reported, always 0 to kUnreadLimit.
  int unreadCount() const { return *unreadCount_; }
  // Stores `count`, held within 0 to kUnreadLimit.
  void setUnreadCount(std::int64_t count);
  [[nodiscard]] Subscription observeUnreadCount(Published<int>::Observer observer);

  // Loads `url` in the main web view: the offline text goes, loading starts, and the load's
  // navigation becomes the current one. Nothing happens while there is no web view (a "Sign in"
  // before the first page, for example).
  void load(const Url& url);

  // Runs the waiting open-target script once, when the web view exists, has a trusted URL and
  // is not loading. The script is cleared before it runs; its result and errors are ignored.
  // When any requirement fails it stays queued for the next finished navigation.
  void flushPendingOpenScript();

  // The model's part of the main web view's navigation events; the view's coordinator calls them
  // and does its own work for the same events around them. Each answers whether the event
  // concerned the current navigation (for a failure: whether it is reportable).
  //
  // A start makes the navigation current unless it was replaced before; when it is current,
  // loading starts and the offline text goes.
  bool navigationStarted(NavigationToken navigation);
  // For the current navigation: loading ends, the offline text goes, the waiting script runs.
  bool navigationFinished(NavigationToken navigation);
  // For a reportable failure: loading ends and the error's description becomes the offline text.
  // When the current navigation ends without being an error (cancelled, or interrupted by the
  // answer's policy), loading ends without a text and the waiting script runs; the answer is still
  // false, since nothing was reported.
  bool navigationFailed(NavigationToken navigation, const NavigationError& error);
  // The page is gone until the user reconnects.
  void webProcessTerminated();

 private:
  Published<int> unreadCount_{0};
};

}  // namespace halvo
