#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "platform/download.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/glib_signal.h"
#include "platform/linux/webkit_web_view_gtk.h"

namespace halvo {

// The Download of one WebKitDownload. The engine's "decide-destination" is always taken over:
// the handler answers TRUE and the destination is set later, when the delegate decides, or the
// download is cancelled, so the engine never picks a place (its default is the user's Downloads
// folder) by itself, not even for a download whose adapter or delegate is gone.
class WebKitDownloadAdapter final : public Download, public std::enable_shared_from_this<WebKitDownloadAdapter> {
 public:
  // Watches `download` from now on; every download the engine starts goes through here first.
  static std::shared_ptr<WebKitDownloadAdapter> watch(WebKitDownload* download);

  void setDelegate(std::weak_ptr<DownloadDelegate> delegate) override;
  void cancel() override;

  WebKitDownload* download() const { return download_.get(); }

  struct Passkey {
   private:
    Passkey() = default;
    friend class WebKitDownloadAdapter;
  };
  WebKitDownloadAdapter(Passkey, WebKitDownload* download);

 private:
  // What the download's signal handlers find the adapter through; owned by the download object,
  // so it lasts exactly as long as the handlers can run.
  struct Link {
    std::weak_ptr<WebKitDownloadAdapter> adapter;
  };

  void decideDestination(const char* suggestedFilename);
  void receivedData();
  void ended(bool finished);

  static gboolean onDecideDestination(WebKitDownload* download, gchar* suggestedFilename, gpointer link);
  static void onReceivedData(WebKitDownload* download, guint64 length, gpointer link);
  static void onFinished(WebKitDownload* download, gpointer link);
  static void onFailed(WebKitDownload* download, GError* error, gpointer link);

  GObjectPtr<WebKitDownload> download_;
  std::weak_ptr<DownloadDelegate> delegate_;
  bool ended_ = false;
};

// The downloads of the application's web context. Only those of the main web view are handed to
// `adopt`; every other one (a page-opened window's, one without a view) is cancelled as soon as it
// starts. Lives on the main loop.
class WebKitDownloadSource {
 public:
  // Receives a download of the main web view. A download it does not keep is never saved.
  using Adopt = std::function<void(std::shared_ptr<Download>)>;

  WebKitDownloadSource(WebKitWebContext* context, std::weak_ptr<WebKitWebViewAdapter> mainView, Adopt adopt);
  WebKitDownloadSource(const WebKitDownloadSource&) = delete;
  WebKitDownloadSource& operator=(const WebKitDownloadSource&) = delete;

 private:
  static void onDownloadStarted(WebKitWebContext* context, WebKitDownload* download, gpointer self);

  std::weak_ptr<WebKitWebViewAdapter> mainView_;
  Adopt adopt_;
  SignalConnection started_;
};

}  // namespace halvo
