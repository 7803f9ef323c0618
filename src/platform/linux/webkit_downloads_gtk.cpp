/*
 * Wraps each WebKitDownload the context starts in an adapter that owns its "decide-destination"
 * step and reports progress and the end to a delegate. WebKitDownloadSource's handler calls watch
 * first, which stores a Link holding a weak_ptr to the adapter on the download object and connects
 * four signals to it; only a download of the main view is then handed to adopt, and every other
 * one is cancelled. On "decide-destination" the download is wrapped in a WebKitDestinationDecision
 * and given to the delegate, whose answer sets a file URI or cancels. ended_ lets finished or
 * failed reach the delegate at most once.
 */
#include "platform/linux/webkit_downloads_gtk.h"

#include <string>
#include <utility>

#include "platform/linux/callback_boundary.h"
#include "platform/linux/webkit_response_gtk.h"

namespace halvo {

namespace {

// Key under which the Link is stored on the download, so the object's data table owns it and frees
// it with the object.
constexpr const char* kLinkKey = "halvo-download-link";

// The engine's download, held until the delegate answers where it goes. Only the first answer
// counts; one never given cancels the download.
class WebKitDestinationDecision final : public DownloadDestinationDecision {
 public:
  explicit WebKitDestinationDecision(WebKitDownload* download)
      : download_(GObjectPtr<WebKitDownload>::ref(download)) {}
  ~WebKitDestinationDecision() override { answer(std::nullopt); }
  WebKitDestinationDecision(const WebKitDestinationDecision&) = delete;
  WebKitDestinationDecision& operator=(const WebKitDestinationDecision&) = delete;

  void answer(std::optional<std::filesystem::path> path) override {
    // exchange marks the decision answered before acting, so the destructor's cancel after a real
    // answer does nothing, and a second answer is ignored.
    if (std::exchange(answered_, true)) return;
    if (!path) {
      webkit_download_cancel(download_.get());
      return;
    }
    GError* rawError = nullptr;
    // A path that cannot be turned into a file URI, such as a relative one, cancels the download
    // instead of leaving it waiting for a destination.
    GCharPtr uri(g_filename_to_uri(path->c_str(), nullptr, &rawError));
    GErrorPtr error(rawError);
    if (!uri) {
      webkit_download_cancel(download_.get());
      return;
    }
    // The save panel has already asked the user before replacing a file there.
    webkit_download_set_allow_overwrite(download_.get(), TRUE);
    webkit_download_set_destination(download_.get(), uri.get());
  }

 private:
  GObjectPtr<WebKitDownload> download_;
  bool answered_ = false;
};

}  // namespace

// --- One download --------------------------------------------------------------------------------

std::shared_ptr<WebKitDownloadAdapter> WebKitDownloadAdapter::watch(WebKitDownload* download) {
  // Passkey's constructor is private to this class, so the public constructor can be reached only
  // from here, through make_shared.
  auto adapter = std::make_shared<WebKitDownloadAdapter>(Passkey{}, download);
  // The Link holds only a weak reference; the adapter lives as long as whoever adopted it keeps
  // it.
  auto* link = new Link{adapter};
  g_object_set_data_full(G_OBJECT(download), kLinkKey, link, [](gpointer data) { delete static_cast<Link*>(data); });
  // Never disconnected: the handlers go with the download object, and so does their link.
  g_signal_connect(download, "decide-destination", G_CALLBACK(&onDecideDestination), link);
  g_signal_connect(download, "received-data", G_CALLBACK(&onReceivedData), link);
  g_signal_connect(download, "finished", G_CALLBACK(&onFinished), link);
  g_signal_connect(download, "failed", G_CALLBACK(&onFailed), link);
  return adapter;
}

WebKitDownloadAdapter::WebKitDownloadAdapter(Passkey, WebKitDownload* download)
    : download_(GObjectPtr<WebKitDownload>::ref(download)) {}

void WebKitDownloadAdapter::setDelegate(std::weak_ptr<DownloadDelegate> delegate) { delegate_ = std::move(delegate); }

void WebKitDownloadAdapter::cancel() {
  // After finished or failed has been seen, the download is left alone.
  if (!ended_) webkit_download_cancel(download_.get());
}

void WebKitDownloadAdapter::decideDestination(const char* suggestedFilename) {
  // Made before the delegate is checked, so every path ends in an answer: given here, by the
  // delegate, or by the decision's destructor.
  auto decision = std::make_shared<WebKitDestinationDecision>(download_.get());
  const auto delegate = delegate_.lock();
  if (!delegate) {
    decision->answer(std::nullopt);
    return;
  }
  WebKitURIResponse* answer = webkit_download_get_response(download_.get());
  DownloadResponse response;
  if (answer != nullptr) {
    response.url = urlOfUri(webkit_uri_response_get_uri(answer));
    // A chunked response, or one with no length, gives no expected length rather than 0.
    response.expectedContentLength = declaredContentLength(answer);
  }
  // A null suggested name reaches the delegate as an empty string.
  delegate->decideDestination(*this, response, suggestedFilename != nullptr ? suggestedFilename : "",
                              std::move(decision));
}

void WebKitDownloadAdapter::receivedData() {
  // Data reported after the end has been seen is not forwarded.
  if (ended_) return;
  const auto delegate = delegate_.lock();
  if (!delegate) return;
  delegate->downloadDidReceiveData(*this, webkit_download_get_received_data_length(download_.get()));
}

void WebKitDownloadAdapter::ended(bool finished) {
  // Only the first of finished and failed counts; the delegate is not told a second time.
  if (std::exchange(ended_, true)) return;
  const auto delegate = delegate_.lock();
  if (!delegate) return;
  if (finished) {
    delegate->downloadDidFinish(*this);
  } else {
    delegate->downloadDidFail(*this);
  }
}

gboolean WebKitDownloadAdapter::onDecideDestination(WebKitDownload* download, gchar* suggestedFilename,
                                                    gpointer data) {
  // lock fails once nobody holds the adapter, for instance when adopt did not keep it.
  const auto adapter = static_cast<Link*>(data)->adapter.lock();
  if (!adapter) {
    // Nobody keeps this download: it is not saved anywhere.
    webkit_download_cancel(download);
    return TRUE;
  }
  runAtCallbackBoundary("The decide-destination signal", [&]() { adapter->decideDestination(suggestedFilename); });
  // Handled, now or later: the engine must never choose a destination of its own.
  return TRUE;
}

void WebKitDownloadAdapter::onReceivedData(WebKitDownload*, guint64, gpointer data) {
  if (const auto adapter = static_cast<Link*>(data)->adapter.lock()) {
    runAtCallbackBoundary("The download received-data signal", [&]() { adapter->receivedData(); });
  }
}

void WebKitDownloadAdapter::onFinished(WebKitDownload*, gpointer data) {
  if (const auto adapter = static_cast<Link*>(data)->adapter.lock()) {
    runAtCallbackBoundary("The download finished signal", [&]() { adapter->ended(true); });
  }
}

void WebKitDownloadAdapter::onFailed(WebKitDownload*, GError*, gpointer data) {
  if (const auto adapter = static_cast<Link*>(data)->adapter.lock()) {
    runAtCallbackBoundary("The download failed signal", [&]() { adapter->ended(false); });
  }
}

// --- The context's downloads -------------------------------------------------------------------------

WebKitDownloadSource::WebKitDownloadSource(WebKitWebContext* context, std::weak_ptr<WebKitWebViewAdapter> mainView,
                                           Adopt adopt)
    : mainView_(std::move(mainView)),
      adopt_(std::move(adopt)),
      started_(SignalConnection::connect(context, "download-started", &onDownloadStarted, this)) {}

void WebKitDownloadSource::onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<WebKitDownloadSource*>(data);
  // Watched first, whatever happens next, so that its destination is never the engine's choice.
  auto adapter = WebKitDownloadAdapter::watch(download);
  runAtCallbackBoundary("The download-started signal", [&]() {
    const auto mainView = self->mainView_.lock();
    // The download is kept only when the main view still exists, the download belongs to that
    // view, and an adopt function was given; cancelling goes through the adapter, whose handlers
    // are already connected.
    if (!mainView || webkit_download_get_web_view(download) != mainView->webView() || !self->adopt_) {
      adapter->cancel();
      return;
    }
    // adopt receives the adapter as a Download; if it keeps no reference, the local adapter is the
    // last one, the Link's weak_ptr expires when this handler returns, and the next
    // decide-destination cancels the download.
    self->adopt_(adapter);
  });
}

}  // namespace halvo
