#include "app/web/coordinator.h"

#include <algorithm>
#include <utility>

#include "app/web/halvo_origins_web.h"
#include "base/spawn.h"
#include "base/text.h"
#include "shared/halvo_origins.h"

namespace halvo {

namespace {

bool isBlank(const Url& url) { return url.absoluteString() == "about:blank"; }

bool isExternalScheme(const Url& url) {
  const std::string scheme = asciiLowercased(url.scheme());
  return std::find(std::begin(Coordinator::kExternalSchemes), std::end(Coordinator::kExternalSchemes), scheme) !=
         std::end(Coordinator::kExternalSchemes);
}

void apply(PolicyDecision& decision, bool allowed) {
  if (allowed) {
    decision.use();
  } else {
    decision.ignore();
  }
}

}  // namespace

// Decides for the call child with the coordinator's rules for it; does nothing once the
// coordinator is gone, which leaves every decision refused.
class Coordinator::ChildDecider final : public WebViewPolicyDecider {
 public:
  explicit ChildDecider(std::weak_ptr<Coordinator> coordinator) : coordinator_(std::move(coordinator)) {}

  void decideNavigationAction(const NavigationAction& action, std::unique_ptr<PolicyDecision> decision) override {
    if (auto coordinator = coordinator_.lock()) coordinator->decideChildNavigation(action, std::move(decision));
  }
  void decideNewWindowAction(const NavigationAction& action, std::unique_ptr<PolicyDecision> decision) override {
    if (auto coordinator = coordinator_.lock()) coordinator->decideChildNavigation(action, std::move(decision));
  }
  void decideResponse(const NavigationResponse& response, std::unique_ptr<PolicyDecision> decision) override {
    if (auto coordinator = coordinator_.lock()) coordinator->decideChildResponse(response, std::move(decision));
  }
  // A call window opens no windows of its own, and asks for nothing.
  std::shared_ptr<WebView> createWebView(const NavigationAction&,
                                         const std::function<std::shared_ptr<WebView>()>&) override {
    return nullptr;
  }

 private:
  std::weak_ptr<Coordinator> coordinator_;
};

// Tells the coordinator when a call child closes its own window or loses its web process.
class Coordinator::ChildWatch final : public WebViewObserver {
 public:
  ChildWatch(std::weak_ptr<Coordinator> coordinator, std::weak_ptr<WebView> child)
      : coordinator_(std::move(coordinator)), child_(std::move(child)) {}

  void didClose() override { ended(); }
  void webProcessDidTerminate(WebProcessTermination) override { ended(); }

 private:
  void ended() const {
    if (auto coordinator = coordinator_.lock()) coordinator->childEnded(child_);
  }

  std::weak_ptr<Coordinator> coordinator_;
  std::weak_ptr<WebView> child_;
};

std::shared_ptr<Coordinator> Coordinator::make(Executor& executor, Collaborators collaborators) {
  auto coordinator = std::make_shared<Coordinator>(Passkey{}, executor, std::move(collaborators));
  coordinator->childDecider_ = std::make_shared<ChildDecider>(coordinator);
  return coordinator;
}

Coordinator::Coordinator(Passkey, Executor& executor, Collaborators collaborators)
    : executor_(executor), collaborators_(std::move(collaborators)) {}

Coordinator::~Coordinator() = default;

std::shared_ptr<WebViewPolicyDecider> Coordinator::childDecider() const { return childDecider_; }

void Coordinator::attach(const std::shared_ptr<WebView>& view) {
  webView_ = view;
  view->setPolicyDecider(weak_from_this());
  subscription_ = view->addObserver(*this);
  HalvoWebModel& model = *collaborators_.model;
  model.webView = view;
  model.clearExports = collaborators_.cancelDownloads;
  std::weak_ptr<CallWindowHost> callWindows = collaborators_.callWindows;
  model.closeIncomingDisplay = [callWindows]() {
    const auto host = callWindows.lock();
    if (host && host->isIncoming()) host->tearDown();
  };
}

bool Coordinator::isSignOutPage(const Url& url) {
  return (url.path() == "/logout" || url.path() == "/logout/") && HalvoWebOrigins::isAuthPage(url);
}

// --- Rules -------------------------------------------------------------------------------------

std::optional<Url> Coordinator::mainDocument() const {
  const auto view = webView_.lock();
  if (!view) return std::nullopt;
  return view->url();
}

bool Coordinator::showsWebApplication() const {
  // Judged as the page's security origin would be: scheme, host and port.
  const std::optional<Url> document = mainDocument();
  if (!document || !document->host()) return false;
  return HalvoWebOrigins::isTrusted(document->scheme(), *document->host(), document->port().value_or(0));
}

bool Coordinator::admitsInMainFrame(const Url& url) const {
  return isBlank(url) || HalvoOrigins::isTrusted(url) || HalvoWebOrigins::isAuthPage(url);
}

Coordinator::Verdict Coordinator::responseVerdict(const NavigationResponse& response) const {
  if (response.canShowMimeType) return Verdict::use;
  const bool withinLimit = !response.expectedContentLength || *response.expectedContentLength <= kDownloadLimit;
  if (response.url && withinLimit && collaborators_.isDownloadable && collaborators_.isDownloadable(*response.url)) {
    return Verdict::download;
  }
  return Verdict::use;
}

void Coordinator::openExternally(const NavigationAction& action, const Url& url) const {
  if (action.navigationType == NavigationType::linkActivated) openExternalScheme(url);
}

void Coordinator::openExternalScheme(const Url& url) const {
  if (isExternalScheme(url) && collaborators_.urlLauncher) collaborators_.urlLauncher->open(url);
}

void Coordinator::rememberFollowedLink(const Url& url) {
  if (followedLinks_.size() == kFollowedLinkLimit) followedLinks_.pop_front();
  followedLinks_.push_back(url.absoluteString());
}

bool Coordinator::forgetFollowedLink(const Url& url) {
  const auto found = std::find(followedLinks_.begin(), followedLinks_.end(), url.absoluteString());
  if (found == followedLinks_.end()) return false;
  followedLinks_.erase(found);
  return true;
}

void Coordinator::tearDownCallWindow() const {
  if (collaborators_.callWindows) collaborators_.callWindows->tearDown();
}

// --- Main web view: navigations ----------------------------------------------------------------

void Coordinator::decideNavigationAction(const NavigationAction& action, std::unique_ptr<PolicyDecision> decision) {
  if (!action.url) {
    decision->ignore();
    return;
  }
  const Url& url = *action.url;
  // Before the frame is known. The sign-out page waits for the native sign-out whatever frame it
  // turns out to be for: a main-frame sign-out that did not wait would leave this device signed in.
  if (isSignOutPage(url)) {
    gate(std::move(decision));
    return;
  }
  const bool mainFrameAdmits = admitsInMainFrame(url);
  const bool frameAdmits = HalvoWebOrigins::isAllowedFrame(url, mainDocument());
  if (mainFrameAdmits || frameAdmits) {
    // Where only one of the two rules admits the URL, the frame decides, and the answer tells it.
    // A followed link that only a frame may load goes to the browser if it turns out to be the
    // main frame's; that is remembered until its answer.
    if (!mainFrameAdmits && action.navigationType == NavigationType::linkActivated) rememberFollowedLink(url);
    decision->use();
    return;
  }
  // No frame may load it. Nothing tells a followed link's frame before its answer, and waiting for
  // the answer would send the request from this view and start a load of the main frame; the
  // link goes to the browser now, as the main frame's would.
  openExternally(action, url);
  decision->ignore();
}

void Coordinator::decideNewWindowAction(const NavigationAction& action, std::unique_ptr<PolicyDecision> decision) {
  if (!action.url) {
    decision->ignore();
    return;
  }
  const Url& url = *action.url;
  if (isBlank(url)) {
    // The window itself is decided when the page asks for it.
    decision->use();
    return;
  }
  decision->ignore();
  if (HalvoOrigins::isTrusted(url) || HalvoWebOrigins::isAuthPage(url)) {
    collaborators_.model->load(url);
    return;
  }
  openExternally(action, url);
}

void Coordinator::decideResponse(const NavigationResponse& response, std::unique_ptr<PolicyDecision> decision) {
  if (!response.url) {
    decision->ignore();
    return;
  }
  const Url& url = *response.url;
  const Verdict verdict = responseVerdict(response);
  // Now the frame is known, and the exact rule of that frame applies.
  const bool admitted = response.isMainFrameMainResource ? admitsInMainFrame(url)
                                                         : HalvoWebOrigins::isAllowedFrame(url, mainDocument());
  const bool followedLink = forgetFollowedLink(url);
  if (!admitted && !(response.isMainFrameMainResource && verdict == Verdict::download)) {
    // A link the user followed in the main frame to a page only a frame may show goes to the
    // browser, as every other followed link that leaves the web application does.
    if (response.isMainFrameMainResource && followedLink) openExternalScheme(url);
    decision->ignore();
    return;
  }
  switch (verdict) {
    case Verdict::use: decision->use(); break;
    case Verdict::ignore: decision->ignore(); break;
    case Verdict::download: decision->download(); break;
  }
}

std::shared_ptr<WebView> Coordinator::createWebView(const NavigationAction& action,
                                                    const std::function<std::shared_ptr<WebView>()>& openChild) {
  const bool blankOrNone = !action.url || isBlank(*action.url);
  // A call window: the web application opens a blank window and fills it in itself.
  if (blankOrNone && HalvoBridge::isEnabled() && showsWebApplication()) {
    if (collaborators_.hasRingingCall && collaborators_.hasRingingCall()) return nullptr;
    if (!collaborators_.callWindows) return nullptr;
    std::shared_ptr<WebView> child = collaborators_.callWindows->openPanel(openChild);
    if (child) watchChild(child);
    return child;
  }
  if (blankOrNone) return nullptr;
  const Url& url = *action.url;
  if (HalvoOrigins::isTrusted(url) || HalvoWebOrigins::isAuthPage(url)) {
    collaborators_.model->load(url);
    return nullptr;
  }
  openExternalScheme(url);
  return nullptr;
}

// --- Main web view: the sign-out gate ----------------------------------------------------------

void Coordinator::gate(std::unique_ptr<PolicyDecision> decision) {
  if (!collaborators_.signOut) {
    decision->ignore();
    return;
  }
  spawn(executor_, waitForSignOut(collaborators_.signOut, std::move(decision)));
}

Task<void> Coordinator::waitForSignOut(std::function<Task<bool>()> signOut, std::unique_ptr<PolicyDecision> decision) {
  bool signedOut = false;
  try {
    auto signingOut = signOut();
    signedOut = co_await std::move(signingOut);
  } catch (...) {
    // A sign-out that could not even run has not signed this device out.
  }
  apply(*decision, signedOut);
}

// --- Main web view: files and media ------------------------------------------------------------

void Coordinator::runFileChooser(const FileChooserRequest& request, std::unique_ptr<FileChooserDecision> decision) {
  if (!showsWebApplication() || !collaborators_.prompts) {
    decision->cancel();
    return;
  }
  std::shared_ptr<FileChooserDecision> answer = std::move(decision);
  collaborators_.prompts->chooseFiles(request, [answer](std::optional<std::vector<std::string>> paths) {
    if (paths) {
      answer->choose(*paths);
    } else {
      answer->cancel();
    }
  });
}

void Coordinator::decideMediaCapture(const MediaCaptureRequest& request, std::unique_ptr<PermissionDecision> decision) {
  if (!showsWebApplication() || !collaborators_.prompts) {
    decision->deny();
    return;
  }
  std::shared_ptr<PermissionDecision> answer = std::move(decision);
  collaborators_.prompts->askMediaCapture(request, [answer](bool allowed) {
    if (allowed) {
      answer->allow();
    } else {
      answer->deny();
    }
  });
}

// --- Main web view: events ---------------------------------------------------------------------

void Coordinator::didStartNavigation(NavigationToken navigation) {
  if (!collaborators_.model->navigationStarted(navigation)) return;
  // Work started for the old page must not act on the new one.
  if (collaborators_.navigationDidStart) collaborators_.navigationDidStart();
  if (collaborators_.stopIncomingCalls) collaborators_.stopIncomingCalls();
  tearDownCallWindow();
}

void Coordinator::didFinishNavigation(NavigationToken navigation) {
  if (!collaborators_.model->navigationFinished(navigation)) return;
  if (collaborators_.pageDidFinish) collaborators_.pageDidFinish();
}

void Coordinator::didFailNavigation(NavigationToken navigation, const NavigationError& error) {
  if (!collaborators_.model->navigationFailed(navigation, error)) return;
  tearDownCallWindow();
}

void Coordinator::webProcessDidTerminate(WebProcessTermination) {
  tearDownCallWindow();
  // The page is not loaded again by itself: "Reconnect" does it.
  collaborators_.model->webProcessTerminated();
}

void Coordinator::didReceivePageMessage(const PageMessage& message) {
  if (collaborators_.bridge) collaborators_.bridge->handle(message, *collaborators_.model);
}

// --- The call child ----------------------------------------------------------------------------

void Coordinator::watchChild(const std::shared_ptr<WebView>& child) {
  child->setPolicyDecider(childDecider_);
  childSubscription_.reset();
  childWatch_ = std::make_unique<ChildWatch>(weak_from_this(), child);
  childSubscription_ = child->addObserver(*childWatch_);
}

void Coordinator::childEnded(const std::weak_ptr<WebView>& child) const {
  const auto ended = child.lock();
  if (!ended || !collaborators_.callWindows || collaborators_.callWindows->child() != ended) return;
  collaborators_.callWindows->tearDown();
}

void Coordinator::decideChildNavigation(const NavigationAction& action, std::unique_ptr<PolicyDecision> decision) {
  if (action.url && isBlank(*action.url)) {
    decision->use();
    return;
  }
  if (action.url) openExternally(action, *action.url);
  decision->ignore();
}

void Coordinator::decideChildResponse(const NavigationResponse& response, std::unique_ptr<PolicyDecision> decision) {
  switch (responseVerdict(response)) {
    case Verdict::use: decision->use(); break;
    case Verdict::ignore: decision->ignore(); break;
    case Verdict::download: decision->download(); break;
  }
}

}  // namespace halvo
