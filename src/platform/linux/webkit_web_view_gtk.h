#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/suspend.h"
#include "platform/cookie_change_source.h"
#include "platform/linux/glib_executor.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/glib_signal.h"
#include "platform/linux/webkit_cookie_changes_gtk.h"
#include "platform/navigation_tracker.h"
#include "platform/web_view.h"

namespace halvo {

// The WebView (and so the SessionPage) of one WebKitWebView. It turns the view's signals into the
// interface's events and decisions:
// - page functions go through webkit_web_view_call_async_javascript_function in the page world,
//   their named arguments in one JSON string (page_function.h); a call still running when the
//   main frame starts or commits another load, when the web process ends or when this adapter
//   goes away ends with a PageScriptError at once, since the engine itself would keep it pending
//   until its web process ends;
// - the main frame's load signals go through a NavigationTracker, which hands out the tokens;
//   "load-failed" is answered TRUE so that the engine's own error page never loads;
// - "decide-policy" and "create" go to the decider; an asynchronous decision keeps a reference
//   on the engine's decision until it is answered;
// - "run-file-chooser" and user-media "permission-request" go to the decider as well, held the
//   same way; the engine's own (modal) file chooser never shows;
// - "halvoNative" user messages from the web-process extension become page messages;
// - as the session link's view, it is its own page, and its cookies are those of its website data
//   manager, watched through that manager's cookie manager.
//
// Lives on the main loop. Made by WebKitWebViewFactory (the main view) or by a decider through
// `openChild` (a page-opened view).
class WebKitWebViewAdapter final : public WebView,
                                   public SessionWebView,
                                   public std::enable_shared_from_this<WebKitWebViewAdapter> {
 public:
  // Takes over `view`, sinking a floating reference.
  static std::shared_ptr<WebKitWebViewAdapter> adopt(WebKitWebView* view, GlibExecutor& executor);
  ~WebKitWebViewAdapter() override;
  WebKitWebViewAdapter(const WebKitWebViewAdapter&) = delete;
  WebKitWebViewAdapter& operator=(const WebKitWebViewAdapter&) = delete;

  std::optional<Url> url() const override;
  bool isLoading() const override;
  Task<nlohmann::json> callAsyncJavaScript(std::string body, nlohmann::json arguments) override;

  NavigationToken load(const Url& url) override;
  NavigationToken reload() override;
  void stopLoading() override;
  void evaluateJavaScript(std::string script) override;
  void setPolicyDecider(std::weak_ptr<WebViewPolicyDecider> decider) override;
  Subscription addObserver(WebViewObserver& observer) override;

  std::shared_ptr<SessionPage> sessionPage() override { return shared_from_this(); }
  // Made on first use and kept with the view, so a subscription lasts as long as the view does.
  std::shared_ptr<CookieChangeSource> cookieChanges() override;

  // For the GTK side: the view to place in a window (still owned by this adapter as well), its
  // user content (the bridge's user script goes here) and, for a page-opened view, the features
  // of the window its page asked for.
  WebKitWebView* webView() const { return view_.get(); }
  GtkWidget* widget() const { return GTK_WIDGET(view_.get()); }
  WebKitUserContentManager* userContentManager() const;
  WindowFeatures windowFeatures() const;

 private:
  struct Passkey {};

 public:
  WebKitWebViewAdapter(Passkey, WebKitWebView* view, GlibExecutor& executor);

 private:
  // Tells every observer; an observer may add or remove observers while being told.
  class Broadcast final : public WebViewObserver {
   public:
    std::uint64_t add(WebViewObserver& observer);
    void remove(std::uint64_t id);

    void didStartNavigation(NavigationToken token) override;
    void didCommitNavigation(NavigationToken token) override;
    void didFinishNavigation(NavigationToken token) override;
    void didFailNavigation(NavigationToken token, const NavigationError& error) override;
    void webProcessDidTerminate(WebProcessTermination reason) override;
    void didReceivePageMessage(const PageMessage& message) override;
    void readyToShow(const WindowFeatures& features) override;
    void didClose() override;
    void titleDidChange(const std::optional<std::string>& title) override;

   private:
    template <class Tell>
    void tell(Tell tell);

    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, WebViewObserver*> observers_;
  };

  struct PendingCall {
    Resumer<nlohmann::json> resumer;
    GObjectPtr<GCancellable> cancellable;
  };

  struct CallData;

  void connectSignals();
  void startCall(Resumer<nlohmann::json> resumer, const std::string& body, const std::string& argumentsJson);
  void forgetCall(std::uint64_t id);
  void endPendingCalls(PageCallErrors::Code code);
  std::shared_ptr<WebKitWebViewAdapter> openChild();

  static Task<nlohmann::json> runCall(std::weak_ptr<WebKitWebViewAdapter> self, std::string body,
                                      nlohmann::json arguments);
  static void callFinished(GObject* source, GAsyncResult* result, gpointer data);

  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);
  static void onProgress(GObject* view, GParamSpec* spec, gpointer self);
  static void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean onUserMessage(WebKitWebView* view, WebKitUserMessage* message, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean onRunFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer self);
  static gboolean onPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self);
  static void onReadyToShow(WebKitWebView* view, gpointer self);
  static void onClose(WebKitWebView* view, gpointer self);
  static void onTitle(GObject* view, GParamSpec* spec, gpointer self);

  GObjectPtr<WebKitWebView> view_;
  GlibExecutor& executor_;
  std::shared_ptr<Broadcast> broadcast_ = std::make_shared<Broadcast>();
  NavigationTracker tracker_;
  std::weak_ptr<WebViewPolicyDecider> decider_;
  std::map<std::uint64_t, PendingCall> pendingCalls_;
  std::uint64_t nextCallId_ = 1;
  std::vector<SignalConnection> signals_;
  std::shared_ptr<WebKitCookieChanges> cookieChanges_;
};

}  // namespace halvo
