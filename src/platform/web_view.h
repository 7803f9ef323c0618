#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/published.h"
#include "base/url.h"
#include "platform/session_page.h"

namespace halvo {

// A web view as the system's logic sees it: the page it shows (a SessionPage, so "the same page"
// is the same view object), its main-frame navigations as tokens and events, the policy
// decisions it asks for, and the messages its pages post to "halvoNative". The engine's own
// types never appear here; the Linux implementation lives in platform/linux/.
//
// Everything is called and delivered on the main loop.

// One main-frame navigation. The engine has no navigation objects, so the view hands out a token
// for every load() and reload() and for every main-frame load the page starts itself; no two
// navigations of a process share one, so comparing tokens compares navigations.
class NavigationToken {
 public:
  explicit NavigationToken(std::uint64_t value) : value_(value) {}
  std::uint64_t value() const { return value_; }
  friend bool operator==(const NavigationToken&, const NavigationToken&) = default;

 private:
  std::uint64_t value_;
};

// Why a main-frame navigation ended without finishing.
struct NavigationError {
  enum class Kind {
    // Stopped before it ended: another load took its place, or stopLoading().
    cancelled,
    // A policy decision turned it into something else (ignored, or made a download).
    interruptedByPolicy,
    // No progress for the view's watchdog time; `message` is kTimedOutMessage.
    timedOut,
    // Anything else: unreachable host, TLS failure, refused request and the like.
    other,
  };

  static constexpr const char* kTimedOutMessage = "The request timed out.";

  Kind kind = Kind::other;
  // The failure's description in the engine's words, ready to be shown.
  std::string message;
};

enum class WebProcessTermination { crashed, exceededMemoryLimit, terminatedByApi };

enum class NavigationType { linkActivated, formSubmitted, backForward, reload, formResubmitted, other };

// A navigation the page or the user asks for, before it starts. The engine does not say which
// frame it targets.
struct NavigationAction {
  // The request's URL; none when it does not read as a URL.
  std::optional<Url> url;
  NavigationType navigationType = NavigationType::other;
  // Script run by native code counts as a user gesture too, as the engine reports it.
  bool isUserGesture = false;
  bool isRedirect = false;
};

// The answer to a navigation, before its body is shown.
struct NavigationResponse {
  std::optional<Url> url;
  bool isMainFrameMainResource = false;
  // The media type without parameters, in the engine's spelling.
  std::string mimeType;
  bool canShowMimeType = false;
  // The length the answer declares; none when it declares none (chunked, or no framing header).
  std::optional<std::uint64_t> expectedContentLength;
};

// The window a page asked for with window.open(); each part only when the page gave it.
struct WindowFeatures {
  std::optional<int> x;
  std::optional<int> y;
  std::optional<int> width;
  std::optional<int> height;
};

// One decision the view waits for. Answer it once, now or later; later answers are ignored, and
// a decision dropped unanswered is ignored, so nothing a decider forgets can load.
class PolicyDecision {
 public:
  virtual ~PolicyDecision() = default;
  virtual void use() = 0;
  virtual void ignore() = 0;
  // Turns the navigation into a download (reported by the view's context, not here).
  virtual void download() = 0;
};

// A message the page posted with window.webkit.messageHandlers.halvoNative.postMessage(value).
// Any frame of any page can post one, so its value arrives unread: a receiver judges the sender
// (the main-frame flag and the URL) first and reads the value only when it trusts it.
struct PageMessage {
  // Longer messages never arrive: the view drops them without reading them.
  static constexpr std::size_t kTextLimit = 1'048'576;

  // The posted value as JSON text ("null" for what JSON cannot hold), at most kTextLimit bytes.
  std::string text;
  // Whether the sending frame is the view's main frame. A frame of the page's own origin can
  // reach the main frame's function and then counts as the main frame; no other frame can.
  bool isMainFrame = false;
  // The sending frame's URL; none when it does not read as a URL.
  std::optional<Url> frameUrl;

  // The posted value; none when the text does not read as JSON.
  std::optional<nlohmann::json> body() const;
};

// A page asks the user for files (an <input type="file">). The engine does not say which frame
// asked.
struct FileChooserRequest {
  bool allowsMultipleSelection = false;
  // The media types the page accepts, when it names any ("image/png", "image/*").
  std::vector<std::string> mimeTypes;
};

// The answer to a file request. Answer it once, now or later; one never given cancels.
class FileChooserDecision {
 public:
  virtual ~FileChooserDecision() = default;
  // Hands the page these files, as absolute paths.
  virtual void choose(const std::vector<std::string>& paths) = 0;
  virtual void cancel() = 0;
};

// A page asks to capture media (getUserMedia, getDisplayMedia). The engine does not say which
// frame or origin asked.
struct MediaCaptureRequest {
  bool audio = false;
  bool video = false;
  // The screen or a window, rather than a device.
  bool display = false;
};

// The answer to a permission request. Answer it once, now or later; one never given denies.
class PermissionDecision {
 public:
  virtual ~PermissionDecision() = default;
  virtual void allow() = 0;
  virtual void deny() = 0;
};

class WebView;

// Decides for one view. A view has at most one decider; without one the engine's defaults apply
// (everything loads, no page-opened windows), except that file and media requests are refused.
class WebViewPolicyDecider {
 public:
  virtual ~WebViewPolicyDecider() = default;

  // A navigation of the main frame or of any sub-frame.
  virtual void decideNavigationAction(const NavigationAction& action, std::unique_ptr<PolicyDecision> decision) = 0;

  // A navigation that asks for a new window, such as a link with a target.
  virtual void decideNewWindowAction(const NavigationAction& action, std::unique_ptr<PolicyDecision> decision) = 0;

  // The answer to a navigation of any frame, before it is shown.
  virtual void decideResponse(const NavigationResponse& response, std::unique_ptr<PolicyDecision> decision) = 0;

  // The page asks for a window of its own (window.open). Answer at once: a view made by
  // `openChild` (related to this one, with its own user content), or none to refuse. The child's
  // window features are complete only when it reports readyToShow.
  virtual std::shared_ptr<WebView> createWebView(const NavigationAction& action,
                                                 const std::function<std::shared_ptr<WebView>()>& openChild) = 0;

  // The page asks for files. The engine's own chooser is modal, so a view never shows it: without
  // an answer of the decider's the request is cancelled.
  virtual void runFileChooser(const FileChooserRequest& request, std::unique_ptr<FileChooserDecision> decision) {
    (void)request;
    decision->cancel();
  }

  // The page asks to capture media; without an answer of the decider's it is denied.
  virtual void decideMediaCapture(const MediaCaptureRequest& request, std::unique_ptr<PermissionDecision> decision) {
    (void)request;
    decision->deny();
  }
};

// Listens to one view. Every method has a default that does nothing.
class WebViewObserver {
 public:
  virtual ~WebViewObserver() = default;

  // A main-frame navigation started: the one load() returned a token for, or one the page
  // started itself.
  virtual void didStartNavigation(NavigationToken) {}
  // Its first answer arrived; the previous document is gone.
  virtual void didCommitNavigation(NavigationToken) {}
  // It ended well. Never reported for a navigation that failed.
  virtual void didFinishNavigation(NavigationToken) {}
  // It ended with an error, whether before or after it committed.
  virtual void didFailNavigation(NavigationToken, const NavigationError&) {}
  // The page is gone until the view loads again.
  virtual void webProcessDidTerminate(WebProcessTermination) {}
  virtual void didReceivePageMessage(const PageMessage&) {}
  // A page-opened view: the page's window features are complete and it may be shown.
  virtual void readyToShow(const WindowFeatures&) {}
  // A page-opened view: the page closed its own window (window.close()).
  virtual void didClose() {}
  // The main frame's title changed; none when the page has none.
  virtual void titleDidChange(const std::optional<std::string>& /*title*/) {}
};

class WebView : public SessionPage {
 public:
  // Loads `url` in the main frame and answers the navigation's token at once, before any of its
  // events.
  virtual NavigationToken load(const Url& url) = 0;

  // Reloads the current page, as a navigation of its own.
  virtual NavigationToken reload() = 0;

  virtual void stopLoading() = 0;

  // Runs `script` in the main frame's page world; its result and its errors are dropped.
  virtual void evaluateJavaScript(std::string script) = 0;

  // Held weakly: the decider's owner keeps it alive.
  virtual void setPolicyDecider(std::weak_ptr<WebViewPolicyDecider> decider) = 0;

  // Tells `observer` of every event from now on, until the subscription ends. The observer must
  // outlive the subscription (keep the subscription in the observer).
  [[nodiscard]] virtual Subscription addObserver(WebViewObserver& observer) = 0;
};

}  // namespace halvo
