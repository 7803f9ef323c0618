#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/web/halvo_bridge.h"
#include "app/web/halvo_web_model.h"
#include "base/executor.h"
#include "base/published.h"
#include "base/task.h"
#include "base/url.h"
#include "platform/url_launcher.h"
#include "platform/web_page_prompts.h"
#include "platform/web_view.h"

namespace halvo {

// What the main web view's coordinator needs of the page-opened call windows: at most one window,
// holding a view of its own (the call child) that the page opened.
class CallWindowHost {
 public:
  virtual ~CallWindowHost() = default;

  // Opens the call window around a view made by `openChild` and answers that view; answers none,
  // and opens nothing, while a call window exists.
  virtual std::shared_ptr<WebView> openPanel(const std::function<std::shared_ptr<WebView>()>& openChild) = 0;
  // The view inside the open call window; none while there is none.
  virtual std::shared_ptr<WebView> child() const = 0;
  // Whether the open call window shows an incoming call.
  virtual bool isIncoming() const = 0;
  // Closes the call window, when one is open, and runs window.close() in its page.
  virtual void tearDown() = 0;
};

// The main web view's policy and the keeper of its state. It decides every navigation, response,
// page-opened window, file request and media request of the main web view and of the call child,
// and turns the main web view's navigation events into the web model's loading state:
// - the main frame stays on the web application and its sign-in pages; other links the user
//   follows go to the default application of their scheme, and everything else is cancelled;
// - sub-frames load only what the frame rules allow;
// - a response the view cannot show, from a downloadable URL and not announced larger than
//   50 MiB, becomes a download;
// - a page on the web application may open one call window (with native integration on, and not
//   while a call rings natively); other window requests load in the main view or go outside;
// - a navigation to the sign-out page ("/logout" or "/logout/" on the auth origin) waits for the
//   native sign-out and goes on only when it succeeded;
// - files and the camera, microphone or screen are offered, through the user's own answer, only
//   to a main web view that shows the web application.
//
// The engine does not say which frame a navigation is for until its answer arrives, so navigations
// are judged twice: before they start, by a rule that admits what either the main-frame rule or the
// frame rule admits (the sign-out page always waits, since it may be the main frame's); and at the
// answer, by the exact rule of the frame it turned out to be for. A followed link that only the
// frame rule admits goes to the browser at its answer, once it is known to be the main frame's; a
// followed link that neither rule admits goes there at once, before any request leaves. File and
// media requests do not say which frame asked either: they are judged by the main web view's
// current URL.
//
// Main loop only. Made once per main web view, with the web view's collaborators.
class Coordinator final : public WebViewPolicyDecider,
                          public WebViewObserver,
                          public std::enable_shared_from_this<Coordinator> {
 public:
  // Answers announced larger than this never become downloads.
  static constexpr std::uint64_t kDownloadLimit = 52'428'800;
  // Followed links waiting for their answer to tell their frame; the oldest is forgotten first.
  static constexpr std::size_t kFollowedLinkLimit = 8;
  // The schemes handed to the default applications, compared in lower case.
  static constexpr std::string_view kExternalSchemes[] = {"https", "http", "mailto", "tel"};

  struct Collaborators {
    // The main web view's model, held strongly.
    std::shared_ptr<HalvoWebModel> model;
    // Receives the main web view's page messages.
    std::shared_ptr<HalvoBridge> bridge;
    // The page-opened call windows; none means the page never gets one.
    std::shared_ptr<CallWindowHost> callWindows;
    std::shared_ptr<UrlLauncher> urlLauncher;
    std::shared_ptr<WebPagePrompts> prompts;
    // The download rule: URLs of the web application, and blob URLs it made.
    std::function<bool(const Url&)> isDownloadable;
    // Cancels every download of the main web view (the model's `clearExports`).
    std::function<void()> cancelDownloads;
    // The session link: a current main-frame navigation started, it finished, and the native
    // sign-out that the sign-out page waits for (true when it succeeded).
    std::function<void()> navigationDidStart;
    std::function<void()> pageDidFinish;
    std::function<Task<bool>()> signOut;
    // The incoming-call poller: whether a call rings now, and forgetting the account's calls.
    std::function<bool()> hasRingingCall;
    std::function<void()> stopIncomingCalls;
  };

  static std::shared_ptr<Coordinator> make(Executor& executor, Collaborators collaborators);

  // Takes `view` as the main web view (held weakly): decides for it, listens to it, and gives the
  // model the view and the closures that cancel downloads and close an incoming call window.
  void attach(const std::shared_ptr<WebView>& view);

  // The decider of the call child, which the coordinator sets on every child it opens.
  std::shared_ptr<WebViewPolicyDecider> childDecider() const;

  // A sign-in page whose path is "/logout" or "/logout/": the sign-out page.
  static bool isSignOutPage(const Url& url);

  // Decisions for the main web view.
  void decideNavigationAction(const NavigationAction& action, std::unique_ptr<PolicyDecision> decision) override;
  void decideNewWindowAction(const NavigationAction& action, std::unique_ptr<PolicyDecision> decision) override;
  void decideResponse(const NavigationResponse& response, std::unique_ptr<PolicyDecision> decision) override;
  std::shared_ptr<WebView> createWebView(const NavigationAction& action,
                                         const std::function<std::shared_ptr<WebView>()>& openChild) override;
  void runFileChooser(const FileChooserRequest& request, std::unique_ptr<FileChooserDecision> decision) override;
  void decideMediaCapture(const MediaCaptureRequest& request, std::unique_ptr<PermissionDecision> decision) override;

  // Events of the main web view.
  void didStartNavigation(NavigationToken navigation) override;
  void didFinishNavigation(NavigationToken navigation) override;
  void didFailNavigation(NavigationToken navigation, const NavigationError& error) override;
  void webProcessDidTerminate(WebProcessTermination reason) override;
  void didReceivePageMessage(const PageMessage& message) override;

  struct Passkey {
   private:
    Passkey() = default;
    friend class Coordinator;
  };
  Coordinator(Passkey, Executor& executor, Collaborators collaborators);
  ~Coordinator() override;
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

 private:
  enum class Verdict { use, ignore, download };
  class ChildDecider;
  class ChildWatch;

  // The main web view's current URL; none without a view or a URL.
  std::optional<Url> mainDocument() const;
  bool showsWebApplication() const;
  bool admitsInMainFrame(const Url& url) const;
  Verdict responseVerdict(const NavigationResponse& response) const;
  // A followed link to an external scheme goes to its default application.
  void openExternally(const NavigationAction& action, const Url& url) const;
  // Followed links that only a frame may load, until their answer.
  void rememberFollowedLink(const Url& url);
  // Whether `url` was such a link; it is forgotten either way.
  bool forgetFollowedLink(const Url& url);
  void openExternalScheme(const Url& url) const;
  void gate(std::unique_ptr<PolicyDecision> decision);
  void tearDownCallWindow() const;
  void watchChild(const std::shared_ptr<WebView>& child);
  void childEnded(const std::weak_ptr<WebView>& child) const;

  // Decisions of the call child.
  void decideChildNavigation(const NavigationAction& action, std::unique_ptr<PolicyDecision> decision);
  void decideChildResponse(const NavigationResponse& response, std::unique_ptr<PolicyDecision> decision);

  static Task<void> waitForSignOut(std::function<Task<bool>()> signOut, std::unique_ptr<PolicyDecision> decision);

  Executor& executor_;
  Collaborators collaborators_;
  std::weak_ptr<WebView> webView_;
  Subscription subscription_;
  std::shared_ptr<ChildDecider> childDecider_;
  std::unique_ptr<ChildWatch> childWatch_;
  Subscription childSubscription_;
  // The absolute strings of followed links that only a frame may load, oldest first.
  std::deque<std::string> followedLinks_;
};

}  // namespace halvo
