/*
 * Adapts one WebKitWebView to the application's WebView. Its signals become navigation-tracker
 * updates, observer broadcasts, page messages, and policy, file, permission and window requests to
 * a weakly held decider; page functions run through the engine's async JavaScript call. An adapter
 * is made only through adopt, which connects the signals with the raw this pointer; the destructor
 * clears those connections before it fails the pending calls, so no signal reaches an object that
 * is being destroyed. Each engine request is wrapped in a handle whose first answer counts and
 * whose destructor gives a refusing default. Pending page calls are kept in pendingCalls_ by id
 * and end when they complete or are cancelled, when a load starts or commits, when the web process
 * ends, or when the view goes.
 */
#include "platform/linux/webkit_web_view_gtk.h"

#include <cstring>
#include <utility>

#include "base/decoding_error.h"
#include "base/json.h"
#include "platform/linux/callback_boundary.h"
#include "platform/linux/webkit_response_gtk.h"
#include "platform/page_function.h"

namespace halvo {

namespace {

// The user message the web-process extension sends for every post to "halvoNative": the posted
// value as JSON, whether the sending frame is the main frame, and the frame's URL.
constexpr const char* kPageMessageName = "halvoNative";
// The GVariant type of a tuple of string, boolean and string: the JSON text, the main-frame flag
// and the frame URL, in that order.
constexpr const char* kPageMessageFormat = "(sbs)";

// Maps the engine's navigation kinds one to one; OTHER, and any value the switch does not list,
// becomes other.
NavigationType navigationTypeOf(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationType::linkActivated;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return NavigationType::formSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return NavigationType::backForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD: return NavigationType::reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationType::formResubmitted;
    case WEBKIT_NAVIGATION_TYPE_OTHER: break;
  }
  return NavigationType::other;
}

NavigationAction actionOf(WebKitNavigationAction* action) {
  NavigationAction read;
  // A navigation action with no request leaves url empty.
  if (WebKitURIRequest* request = webkit_navigation_action_get_request(action)) {
    read.url = urlOfUri(webkit_uri_request_get_uri(request));
  }
  read.navigationType = navigationTypeOf(webkit_navigation_action_get_navigation_type(action));
  read.isUserGesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  read.isRedirect = webkit_navigation_action_is_redirect(action) != FALSE;
  return read;
}

NavigationResponse responseOf(WebKitResponsePolicyDecision* decision) {
  NavigationResponse read;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  read.isMainFrameMainResource = webkit_response_policy_decision_is_main_frame_main_resource(decision) != FALSE;
  read.canShowMimeType = webkit_response_policy_decision_is_mime_type_supported(decision) != FALSE;
  // Both flags come from the decision itself, so they are filled even when the decision has no
  // response object.
  if (response == nullptr) return read;
  read.url = urlOfUri(webkit_uri_response_get_uri(response));
  if (const char* mime = webkit_uri_response_get_mime_type(response)) read.mimeType = mime;
  read.expectedContentLength = declaredContentLength(response);
  return read;
}

NavigationError navigationErrorOf(const GError* error) {
  NavigationError read;
  // A null error, or one without a message, gets a generic message; kind is changed only for a
  // cancellation or for a load interrupted by a policy change.
  read.message = error != nullptr && error->message != nullptr ? error->message : "The page could not be loaded.";
  if (error == nullptr) return read;
  if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) {
    read.kind = NavigationError::Kind::cancelled;
  } else if (error->domain == WEBKIT_POLICY_ERROR &&
             error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) {
    read.kind = NavigationError::Kind::interruptedByPolicy;
  }
  return read;
}

WebProcessTermination terminationOf(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return WebProcessTermination::crashed;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return WebProcessTermination::exceededMemoryLimit;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return WebProcessTermination::terminatedByApi;
  }
  // A reason outside the three listed ones is reported as a crash.
  return WebProcessTermination::crashed;
}

// The engine's decision, held until the decider answers it. Only the first answer counts; one
// never given is "ignore", so a decider that drops a decision lets nothing through.
class WebKitPolicyDecisionHandle final : public PolicyDecision {
 public:
  explicit WebKitPolicyDecisionHandle(WebKitPolicyDecision* decision)
      : decision_(GObjectPtr<WebKitPolicyDecision>::ref(decision)) {}
  // The first answer wins, so use() followed by destruction sends only use, and a decision never
  // answered is ignored here.
  ~WebKitPolicyDecisionHandle() override { ignore(); }

  void use() override {
    if (answer()) webkit_policy_decision_use(decision_.get());
  }
  void ignore() override {
    if (answer()) webkit_policy_decision_ignore(decision_.get());
  }
  void download() override {
    if (answer()) webkit_policy_decision_download(decision_.get());
  }

 private:
  // True for the first call only, because exchange sets answered_ on that same call.
  bool answer() { return !std::exchange(answered_, true); }

  GObjectPtr<WebKitPolicyDecision> decision_;
  bool answered_ = false;
};

// The engine's file request, held until the decider answers it; one never answered is cancelled.
class WebKitFileChooserHandle final : public FileChooserDecision {
 public:
  explicit WebKitFileChooserHandle(WebKitFileChooserRequest* request)
      : request_(GObjectPtr<WebKitFileChooserRequest>::ref(request)) {}
  ~WebKitFileChooserHandle() override { cancel(); }

  void choose(const std::vector<std::string>& paths) override {
    if (!answer()) return;
    // The engine takes a NULL-terminated array; the pointers refer into paths, which stays alive
    // for the whole call.
    std::vector<const gchar*> files;
    files.reserve(paths.size() + 1);
    for (const auto& path : paths) files.push_back(path.c_str());
    files.push_back(nullptr);
    webkit_file_chooser_request_select_files(request_.get(), files.data());
  }
  void cancel() override {
    if (answer()) webkit_file_chooser_request_cancel(request_.get());
  }

 private:
  bool answer() { return !std::exchange(answered_, true); }

  GObjectPtr<WebKitFileChooserRequest> request_;
  bool answered_ = false;
};

// The engine's permission request, held until the decider answers it; one never answered is denied.
class WebKitPermissionHandle final : public PermissionDecision {
 public:
  explicit WebKitPermissionHandle(WebKitPermissionRequest* request)
      : request_(GObjectPtr<WebKitPermissionRequest>::ref(request)) {}
  ~WebKitPermissionHandle() override { deny(); }

  void allow() override {
    if (answer()) webkit_permission_request_allow(request_.get());
  }
  void deny() override {
    if (answer()) webkit_permission_request_deny(request_.get());
  }

 private:
  bool answer() { return !std::exchange(answered_, true); }

  GObjectPtr<WebKitPermissionRequest> request_;
  bool answered_ = false;
};

FileChooserRequest fileRequestOf(WebKitFileChooserRequest* request) {
  FileChooserRequest read;
  read.allowsMultipleSelection = webkit_file_chooser_request_get_select_multiple(request) != FALSE;
  if (const gchar* const* types = webkit_file_chooser_request_get_mime_types(request)) {
    // The MIME type list is NULL-terminated; a request without one gives an empty list.
    for (; *types != nullptr; ++types) read.mimeTypes.emplace_back(*types);
  }
  return read;
}

MediaCaptureRequest mediaRequestOf(WebKitUserMediaPermissionRequest* request) {
  MediaCaptureRequest read;
  // Each flag is read on its own, so a request can ask for audio and video together.
  read.audio = webkit_user_media_permission_is_for_audio_device(request) != FALSE;
  read.video = webkit_user_media_permission_is_for_video_device(request) != FALSE;
  read.display = webkit_user_media_permission_is_for_display_device(request) != FALSE;
  return read;
}

struct JscValueUnref {
  void operator()(JSCValue* value) const noexcept { g_object_unref(value); }
};

// The result of a finished call: its value as JSON, or the error it failed with.
nlohmann::json resultOf(JSCValue* value) {
  // No value, or undefined, becomes JSON null, with no conversion attempted.
  if (value == nullptr || jsc_value_is_undefined(value)) return nullptr;
  GCharPtr json(jsc_value_to_json(value, 0));
  if (!json) {
    // Functions, symbols and the like have no JSON form; a BigInt or a cycle also left an
    // exception on the context, which must not reach the next script.
    jsc_context_clear_exception(jsc_value_get_context(value));
    throw PageCallErrors::make(PageCallErrors::unreadableResult);
  }
  return readPageFunctionResult(json.get());
}

}  // namespace

// --- Observers ---------------------------------------------------------------------------------

std::uint64_t WebKitWebViewAdapter::Broadcast::add(WebViewObserver& observer) {
  // Ids only grow, so a removed observer's id never refers to a later observer.
  const std::uint64_t id = nextId_++;
  observers_.emplace(id, &observer);
  return id;
}

void WebKitWebViewAdapter::Broadcast::remove(std::uint64_t id) { observers_.erase(id); }

template <class Tell>
void WebKitWebViewAdapter::Broadcast::tell(Tell tell) {
  // Ids are copied first, so an observer that removes itself or another while being told does not
  // disturb the walk; each id is found again and skipped if it was removed.
  std::vector<std::uint64_t> ids;
  ids.reserve(observers_.size());
  for (const auto& entry : observers_) ids.push_back(entry.first);
  for (const auto id : ids) {
    const auto found = observers_.find(id);
    if (found != observers_.end()) tell(*found->second);
  }
}

void WebKitWebViewAdapter::Broadcast::didStartNavigation(NavigationToken token) {
  tell([&](WebViewObserver& observer) { observer.didStartNavigation(token); });
}
void WebKitWebViewAdapter::Broadcast::didCommitNavigation(NavigationToken token) {
  tell([&](WebViewObserver& observer) { observer.didCommitNavigation(token); });
}
void WebKitWebViewAdapter::Broadcast::didFinishNavigation(NavigationToken token) {
  tell([&](WebViewObserver& observer) { observer.didFinishNavigation(token); });
}
void WebKitWebViewAdapter::Broadcast::didFailNavigation(NavigationToken token, const NavigationError& error) {
  tell([&](WebViewObserver& observer) { observer.didFailNavigation(token, error); });
}
void WebKitWebViewAdapter::Broadcast::webProcessDidTerminate(WebProcessTermination reason) {
  tell([&](WebViewObserver& observer) { observer.webProcessDidTerminate(reason); });
}
void WebKitWebViewAdapter::Broadcast::didReceivePageMessage(const PageMessage& message) {
  tell([&](WebViewObserver& observer) { observer.didReceivePageMessage(message); });
}
void WebKitWebViewAdapter::Broadcast::readyToShow(const WindowFeatures& features) {
  tell([&](WebViewObserver& observer) { observer.readyToShow(features); });
}
void WebKitWebViewAdapter::Broadcast::didClose() {
  tell([](WebViewObserver& observer) { observer.didClose(); });
}
void WebKitWebViewAdapter::Broadcast::titleDidChange(const std::optional<std::string>& title) {
  tell([&](WebViewObserver& observer) { observer.titleDidChange(title); });
}

// --- Life --------------------------------------------------------------------------------------

std::shared_ptr<WebKitWebViewAdapter> WebKitWebViewAdapter::adopt(WebKitWebView* view, GlibExecutor& executor) {
  // The constructor needs a Passkey, so this is the only place an adapter is made, and its signals
  // are always connected right after.
  auto adapter = std::make_shared<WebKitWebViewAdapter>(Passkey{}, view, executor);
  adapter->connectSignals();
  return adapter;
}

// g_object_ref_sink takes over the floating reference of a new widget, or adds one to a view
// already owned, and view_ adopts that single reference.
WebKitWebViewAdapter::WebKitWebViewAdapter(Passkey, WebKitWebView* view, GlibExecutor& executor)
    : view_(GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(view)))),
      executor_(executor),
      tracker_(executor, *broadcast_, [this]() { webkit_web_view_stop_loading(view_.get()); }) {}

WebKitWebViewAdapter::~WebKitWebViewAdapter() {
  // The connections go first: once they are cleared, no signal can call into this object while its
  // pending calls are being failed.
  signals_.clear();
  endPendingCalls(PageCallErrors::pageClosed);
}

void WebKitWebViewAdapter::connectSignals() {
  // Every handler receives the raw adapter pointer, which is why signals_ must disconnect them all
  // before the adapter is gone.
  gpointer self = this;
  signals_.push_back(SignalConnection::connect(view_.get(), "load-changed", &onLoadChanged, self));
  signals_.push_back(SignalConnection::connect(view_.get(), "load-failed", &onLoadFailed, self));
  signals_.push_back(SignalConnection::connect(view_.get(), "notify::estimated-load-progress", &onProgress, self));
  signals_.push_back(SignalConnection::connect(view_.get(), "web-process-terminated", &onWebProcessTerminated, self));
  signals_.push_back(SignalConnection::connect(view_.get(), "user-message-received", &onUserMessage, self));
  signals_.push_back(SignalConnection::connect(view_.get(), "decide-policy", &onDecidePolicy, self));
  signals_.push_back(SignalConnection::connect(view_.get(), "create", &onCreate, self));
  signals_.push_back(SignalConnection::connect(view_.get(), "run-file-chooser", &onRunFileChooser, self));
  signals_.push_back(SignalConnection::connect(view_.get(), "permission-request", &onPermissionRequest, self));
  signals_.push_back(SignalConnection::connect(view_.get(), "ready-to-show", &onReadyToShow, self));
  signals_.push_back(SignalConnection::connect(view_.get(), "close", &onClose, self));
  signals_.push_back(SignalConnection::connect(view_.get(), "notify::title", &onTitle, self));
}

// --- The page ----------------------------------------------------------------------------------

std::optional<Url> WebKitWebViewAdapter::url() const { return urlOfUri(webkit_web_view_get_uri(view_.get())); }

bool WebKitWebViewAdapter::isLoading() const { return webkit_web_view_is_loading(view_.get()) != FALSE; }

WebKitUserContentManager* WebKitWebViewAdapter::userContentManager() const {
  return webkit_web_view_get_user_content_manager(view_.get());
}

WindowFeatures WebKitWebViewAdapter::windowFeatures() const {
  WindowFeatures features;
  WebKitWindowProperties* properties = webkit_web_view_get_window_properties(view_.get());
  if (properties == nullptr) return features;
  // Fields the page did not ask for stay 0.
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(properties, &geometry);
  // The engine leaves what the page did not ask for at 0; a window cannot be 0 wide anyway.
  if (geometry.width > 0) features.width = geometry.width;
  if (geometry.height > 0) features.height = geometry.height;
  // The position is set when the page gave a size or a non-zero position; geometry 0,0,400x300
  // gives width 400, height 300 and position 0,0, while all four at 0 set nothing.
  if (geometry.width > 0 || geometry.height > 0 || geometry.x != 0 || geometry.y != 0) {
    features.x = geometry.x;
    features.y = geometry.y;
  }
  return features;
}

NavigationToken WebKitWebViewAdapter::load(const Url& url) {
  webkit_web_view_load_uri(view_.get(), url.absoluteString().c_str());
  // The engine takes the request's URL as the view's URL at once, in its own spelling, which is
  // also what the load's start reports.
  const char* requested = webkit_web_view_get_uri(view_.get());
  // If the engine reports no URI, the tracker expects the requested URL's own text.
  return tracker_.expectLoad(requested != nullptr ? requested : url.absoluteString());
}

NavigationToken WebKitWebViewAdapter::reload() {
  // The current URI is read before reloading, so the tracker expects the page being reloaded; a
  // view without a URI expects an empty string.
  const char* current = webkit_web_view_get_uri(view_.get());
  std::string uri = current != nullptr ? current : "";
  webkit_web_view_reload(view_.get());
  return tracker_.expectLoad(std::move(uri));
}

void WebKitWebViewAdapter::stopLoading() { webkit_web_view_stop_loading(view_.get()); }

void WebKitWebViewAdapter::evaluateJavaScript(std::string script) {
  // No cancellable and no callback, so the result and any error of the script are dropped.
  webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void WebKitWebViewAdapter::setPolicyDecider(std::weak_ptr<WebViewPolicyDecider> decider) {
  decider_ = std::move(decider);
}

std::shared_ptr<CookieChangeSource> WebKitWebViewAdapter::cookieChanges() {
  // Made on first request and kept, so every caller shares one watcher of this view's data
  // manager.
  if (!cookieChanges_) {
    cookieChanges_ = std::make_shared<WebKitCookieChanges>(webkit_web_view_get_website_data_manager(view_.get()),
                                                           executor_.context());
  }
  return cookieChanges_;
}

Subscription WebKitWebViewAdapter::addObserver(WebViewObserver& observer) {
  const std::uint64_t id = broadcast_->add(observer);
  std::weak_ptr<Broadcast> weak = broadcast_;
  // Removal goes through a weak reference, so a Subscription that outlives the adapter does
  // nothing.
  return Subscription([weak, id]() {
    if (auto broadcast = weak.lock()) broadcast->remove(id);
  });
}

// --- Page functions ----------------------------------------------------------------------------

// What the engine's completion callback owns: it finds the adapter again, if it still exists,
// and resumes the caller unless the call was already ended.
struct WebKitWebViewAdapter::CallData {
  std::weak_ptr<WebKitWebViewAdapter> adapter;
  std::uint64_t id;
  Resumer<nlohmann::json> resumer;
};

Task<nlohmann::json> WebKitWebViewAdapter::callAsyncJavaScript(std::string body, nlohmann::json arguments) {
  // Only a weak reference goes into the task, so a waiting await does not keep the view alive.
  return runCall(weak_from_this(), std::move(body), std::move(arguments));
}

// Everything happens once the task runs, so that a bad argument fails the await like any other
// error, and a view gone by then fails it as well.
Task<nlohmann::json> WebKitWebViewAdapter::runCall(std::weak_ptr<WebKitWebViewAdapter> self, std::string body,
                                                   nlohmann::json arguments) {
  const PageFunctionCall call = preparePageFunctionCall(body, arguments);
  auto running = suspendUntil<nlohmann::json>([&self, &call](Resumer<nlohmann::json> resumer) {
    auto adapter = self.lock();
    if (!adapter) {
      resumer.fail(PageCallErrors::make(PageCallErrors::pageClosed));
      return;
    }
    adapter->startCall(std::move(resumer), call.body, call.argumentsJson);
  });
  nlohmann::json result = co_await running;
  co_return result;
}

void WebKitWebViewAdapter::startCall(Resumer<nlohmann::json> resumer, const std::string& body,
                                     const std::string& argumentsJson) {
  // Each call gets its own id and cancellable; the id finds its pendingCalls_ entry from both the
  // completion and the cancellation.
  const std::uint64_t id = nextCallId_++;
  auto cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  std::weak_ptr<WebKitWebViewAdapter> weak = weak_from_this();
  // Cancelling the await fails it with Cancelled first, then cancels the engine's call and drops
  // the entry if the adapter still exists; callFinished later finds the resumer settled and stops.
  resumer.onCancel([weak, id, cancellable](Resumer<nlohmann::json>& self) {
    self.fail(Cancelled{});
    g_cancellable_cancel(cancellable.get());
    if (auto adapter = weak.lock()) adapter->forgetCall(id);
  });
  // The resumer is copied into the map and then moved into CallData, so both copies settle the
  // same await; endPendingCalls uses the map's copy, and callFinished checks isSettled before it
  // answers.
  pendingCalls_.emplace(id, PendingCall{resumer, cancellable});

  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  // The arguments travel as one JSON string under PageFunctionCall::kArgumentName, in a dictionary
  // of variants.
  g_variant_builder_add(&builder, "{sv}", PageFunctionCall::kArgumentName,
                        g_variant_new_string(argumentsJson.c_str()));
  // ref_sink takes over the builder's floating result, so the unref after the call balances it.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));

  // GIO runs an async completion on the thread-default main context in force when the call starts,
  // so the executor's context is pushed around the call.
  ThreadDefaultContext scope(executor_.context());
  webkit_web_view_call_async_javascript_function(view_.get(), body.c_str(), static_cast<gssize>(body.size()),
                                                 arguments, nullptr, nullptr, cancellable.get(), &callFinished,
                                                 new CallData{weak, id, std::move(resumer)});
  g_variant_unref(arguments);
}

void WebKitWebViewAdapter::callFinished(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership of the CallData allocated in startCall, so it is freed on every return path
  // below.
  std::unique_ptr<CallData> call(static_cast<CallData*>(data));
  GError* rawError = nullptr;
  std::unique_ptr<JSCValue, JscValueUnref> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &rawError));
  GErrorPtr error(rawError);
  // The entry is dropped first, whether or not the await is still waiting.
  if (auto adapter = call->adapter.lock()) adapter->forgetCall(call->id);
  // An await already settled by cancellation or by endPendingCalls gets no second answer.
  if (call->resumer.isSettled()) return;
  if (error) {
    call->resumer.fail(PageScriptError(g_quark_to_string(error->domain), error->code,
                                       error->message != nullptr ? error->message : ""));
    return;
  }
  try {
    // When a result has no JSON form, resultOf throws; that failure goes to the await instead of
    // leaving the callback.
    call->resumer.resume(resultOf(value.get()));
  } catch (const PageScriptError& failure) {
    call->resumer.fail(failure);
  }
}

void WebKitWebViewAdapter::forgetCall(std::uint64_t id) { pendingCalls_.erase(id); }

void WebKitWebViewAdapter::endPendingCalls(PageCallErrors::Code code) {
  // The map is swapped out first, so calls started or forgotten while these are failed touch the
  // new map and not the one being walked.
  auto ending = std::exchange(pendingCalls_, {});
  for (auto& [id, call] : ending) {
    call.resumer.fail(PageCallErrors::make(code));
    // Cancelling lets the engine end its own call; the completion then finds the resumer settled.
    g_cancellable_cancel(call.cancellable.get());
  }
}

// --- Signals -----------------------------------------------------------------------------------

void WebKitWebViewAdapter::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebKitWebViewAdapter*>(data);
  runAtCallbackBoundary("The load-changed signal", [&]() {
    switch (event) {
      case WEBKIT_LOAD_STARTED: {
        // Calls still running belong to the page that is about to go.
        self->endPendingCalls(PageCallErrors::navigatedAway);
        const char* uri = webkit_web_view_get_uri(view);
        // A start with no URI is reported with an empty string.
        self->tracker_.started(uri != nullptr ? uri : "");
        break;
      }
      case WEBKIT_LOAD_REDIRECTED: self->tracker_.redirected(); break;
      case WEBKIT_LOAD_COMMITTED:
        // A call made after the start ran in the old document, which is gone now.
        self->endPendingCalls(PageCallErrors::navigatedAway);
        self->tracker_.committed();
        break;
      case WEBKIT_LOAD_FINISHED: self->tracker_.finished(); break;
    }
  });
}

gboolean WebKitWebViewAdapter::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* self = static_cast<WebKitWebViewAdapter*>(data);
  runAtCallbackBoundary("The load-failed signal", [&]() { self->tracker_.failed(navigationErrorOf(error)); });
  // Handled: the engine's own error page must not replace the page or the offline panel.
  return TRUE;
}

void WebKitWebViewAdapter::onProgress(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<WebKitWebViewAdapter*>(data);
  runAtCallbackBoundary("The estimated-load-progress signal", [&]() { self->tracker_.progressed(); });
}

void WebKitWebViewAdapter::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                                  gpointer data) {
  auto* self = static_cast<WebKitWebViewAdapter*>(data);
  runAtCallbackBoundary("The web-process-terminated signal", [&]() {
    // The calls are failed before the tracker hears of the termination, so none is still waiting
    // when it is reported.
    self->endPendingCalls(PageCallErrors::webProcessTerminated);
    self->tracker_.webProcessTerminated(terminationOf(reason));
  });
}

gboolean WebKitWebViewAdapter::onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  // A message with another name gets FALSE, which leaves it to other handlers or to the engine.
  if (std::strcmp(webkit_user_message_get_name(message), kPageMessageName) != 0) return FALSE;
  auto* self = static_cast<WebKitWebViewAdapter*>(data);
  runAtCallbackBoundary("The user-message-received signal", [&]() {
    GVariant* parameters = webkit_user_message_get_parameters(message);
    // A message of the wrong shape is dropped, yet still counts as handled.
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kPageMessageFormat))) return;
    // Any frame can post, the third-party ones included: an oversized value is dropped by its
    // size alone (a string's serialised size counts its terminating NUL), and none is parsed
    // here; the receiver reads it only once it trusts the sender.
    GVariant* value = g_variant_get_child_value(parameters, 0);
    const gsize valueSize = g_variant_get_size(value);
    g_variant_unref(value);
    // With a text limit of N bytes, a string of exactly N bytes serialises to N+1 and passes,
    // while one of N+1 bytes serialises to N+2 and is dropped.
    if (valueSize > PageMessage::kTextLimit + 1) return;
    const char* json = nullptr;
    gboolean isMainFrame = FALSE;
    const char* frameUri = nullptr;
    // The &s formats borrow the strings from parameters, which the message owns for the whole
    // lambda; received.text copies the JSON.
    g_variant_get(parameters, "(&sb&s)", &json, &isMainFrame, &frameUri);
    PageMessage received;
    received.text = json;
    received.isMainFrame = isMainFrame != FALSE;
    received.frameUrl = urlOfUri(frameUri);
    self->broadcast_->didReceivePageMessage(received);
  });
  return TRUE;
}

gboolean WebKitWebViewAdapter::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                              WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebKitWebViewAdapter*>(data);
  auto decider = self->decider_.lock();
  // With no decider, FALSE leaves the decision to the engine's default.
  if (!decider) return FALSE;
  // From here the decision is ours: a decider that throws has it ignored.
  runAtCallbackBoundary("The decide-policy signal", [&]() {
    // A decision type missing from the switch leaves the handle unused, and its destructor ignores
    // the decision.
    auto handle = std::make_unique<WebKitPolicyDecisionHandle>(decision);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        decider->decideNavigationAction(
            actionOf(webkit_navigation_policy_decision_get_navigation_action(navigation)), std::move(handle));
        break;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        decider->decideNewWindowAction(
            actionOf(webkit_navigation_policy_decision_get_navigation_action(navigation)), std::move(handle));
        break;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        decider->decideResponse(responseOf(WEBKIT_RESPONSE_POLICY_DECISION(decision)), std::move(handle));
        break;
    }
  });
  // TRUE even when the decider threw, because the handle has already answered the engine.
  return TRUE;
}

std::shared_ptr<WebKitWebViewAdapter> WebKitWebViewAdapter::openChild() {
  // Related to this view (same web process, so the page keeps its opener), with the same
  // settings and a user content manager of its own: the main view's user scripts do not belong
  // in a window the page opened.
  GObjectPtr<WebKitUserContentManager> content = GObjectPtr<WebKitUserContentManager>::adopt(
      webkit_user_content_manager_new());
  auto* child = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view_.get(), "settings",
                                             webkit_web_view_get_settings(view_.get()), "user-content-manager",
                                             content.get(), nullptr));
  // The child gets its own adapter and its own signal handlers, on the same executor.
  return adopt(child, executor_);
}

GtkWidget* WebKitWebViewAdapter::onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<WebKitWebViewAdapter*>(data);
  auto decider = self->decider_.lock();
  // With no decider, nullptr tells the engine that no view was made.
  if (!decider) return nullptr;
  GtkWidget* created = nullptr;
  runAtCallbackBoundary("The create signal", [&]() {
    std::shared_ptr<WebKitWebViewAdapter> made;
    // openChild records the view it makes, so the decider's choice can be checked against it.
    std::function<std::shared_ptr<WebView>()> openChild = [self, &made]() -> std::shared_ptr<WebView> {
      made = self->openChild();
      return made;
    };
    std::shared_ptr<WebView> chosen = decider->createWebView(actionOf(action), openChild);
    // Only a view made here is related to this one; handing the engine any other would break it.
    if (!chosen || chosen != made) return;
    // The local reference is dropped before counting, so use_count counts only made and what the
    // decider kept: 2 when the decider kept it, 1 when it did not.
    chosen.reset();
    // The decider keeps the child for as long as its window stays. A child nobody kept would
    // take its view along when this handler returns, under the engine's feet.
    if (made.use_count() == 1) return;
    // The engine takes the widget as a new one; the adapter keeps its own reference.
    created = GTK_WIDGET(made->webView());
  });
  // created stays nullptr unless every check passed, which tells the engine no view was made.
  return created;
}

gboolean WebKitWebViewAdapter::onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
  auto* self = static_cast<WebKitWebViewAdapter*>(data);
  // Handled in every case: the engine's own chooser is modal. A request nobody answers (no decider,
  // or one that throws) is cancelled when its handle goes.
  runAtCallbackBoundary("The run-file-chooser signal", [&]() {
    auto handle = std::make_unique<WebKitFileChooserHandle>(request);
    if (auto decider = self->decider_.lock()) decider->runFileChooser(fileRequestOf(request), std::move(handle));
  });
  return TRUE;
}

gboolean WebKitWebViewAdapter::onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  // Other kinds of request keep the engine's own handling.
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto* self = static_cast<WebKitWebViewAdapter*>(data);
  runAtCallbackBoundary("The permission-request signal", [&]() {
    // Made before the decider is looked up, so a missing decider leads to a denial when the handle
    // goes.
    auto handle = std::make_unique<WebKitPermissionHandle>(request);
    if (auto decider = self->decider_.lock()) {
      decider->decideMediaCapture(mediaRequestOf(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)), std::move(handle));
    }
  });
  return TRUE;
}

void WebKitWebViewAdapter::onReadyToShow(WebKitWebView*, gpointer data) {
  auto* self = static_cast<WebKitWebViewAdapter*>(data);
  // The window features are read from the engine's properties at the moment the view is ready to
  // be shown.
  runAtCallbackBoundary("The ready-to-show signal", [&]() { self->broadcast_->readyToShow(self->windowFeatures()); });
}

void WebKitWebViewAdapter::onClose(WebKitWebView*, gpointer data) {
  auto* self = static_cast<WebKitWebViewAdapter*>(data);
  runAtCallbackBoundary("The close signal", [&]() { self->broadcast_->didClose(); });
}

void WebKitWebViewAdapter::onTitle(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<WebKitWebViewAdapter*>(data);
  runAtCallbackBoundary("The title notification", [&]() {
    const char* title = webkit_web_view_get_title(self->view_.get());
    // A null title is reported as none, not as an empty string.
    self->broadcast_->titleDidChange(title != nullptr ? std::optional<std::string>(title) : std::nullopt);
  });
}

}  // namespace halvo
