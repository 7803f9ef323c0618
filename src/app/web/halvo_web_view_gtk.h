#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <vector>

#include "app/web/coordinator.h"
#include "app/web/halvo_bridge.h"
#include "app/web/halvo_web_view.h"
#include "platform/linux/glib_executor.h"
#include "platform/linux/glib_signal.h"
#include "platform/linux/web_view_factory_gtk.h"

namespace halvo {

// The main window's content on GTK: the sign-in banner above the content; the content is
// "Opening Halvo…" until the deployment is settled, then the main web view, with the offline panel
// over it whenever the page has a load error. It shows what HalvoWebView presents and builds the
// web view when the presenter asks: a view of the application's web context with the bridge's
// script in its user content (native integration on) and the coordinator as its policy, then the
// session link attached. Main loop only.
class HalvoWebViewGtk : public std::enable_shared_from_this<HalvoWebViewGtk> {
 public:
  struct Parts {
    // The application's web context. With native integration off it was made without page
    // messages (WebKitWebViewFactory::Options::pageMessages), so pages get no handler at all.
    std::shared_ptr<WebKitWebViewFactory> factory;
    std::shared_ptr<HalvoBridge> bridge;
    // Everything the main web view's coordinator works with; its bridge is `bridge`.
    Coordinator::Collaborators coordinator;
    std::shared_ptr<NativeAPI> api;
    std::function<Task<void>()> resolveDeployment;
    // Hands the main web view to the session link (only with native integration on).
    std::function<void(const std::shared_ptr<WebKitWebViewAdapter>&)> attachSessionLink;
    // Told of the main web view once it is built, whether native integration is on or off.
    std::function<void(const std::shared_ptr<WebKitWebViewAdapter>&)> didBuildWebView;
  };

  static std::shared_ptr<HalvoWebViewGtk> create(GlibExecutor& executor, Parts parts);
  ~HalvoWebViewGtk();
  HalvoWebViewGtk(const HalvoWebViewGtk&) = delete;
  HalvoWebViewGtk& operator=(const HalvoWebViewGtk&) = delete;

  // The content to place in the main window; the first time it is shown, the deployment is
  // settled and the web view built.
  GtkWidget* widget() const { return root_; }

  const std::shared_ptr<HalvoWebView>& presenter() const { return presenter_; }
  // Once built.
  const std::shared_ptr<Coordinator>& coordinator() const { return coordinator_; }
  const std::shared_ptr<WebKitWebViewAdapter>& webView() const { return webView_; }

  // The parts of the window, for tests.
  GtkWidget* banner() const { return banner_; }
  GtkWidget* signInButton() const { return signInButton_; }
  GtkWidget* openingIndicator() const { return opening_; }
  GtkWidget* offlinePanel() const { return offline_; }
  GtkWidget* offlineMessage() const { return offlineMessage_; }
  GtkWidget* reconnectButton() const { return reconnectButton_; }

  struct Passkey {
   private:
    Passkey() = default;
    friend class HalvoWebViewGtk;
  };
  HalvoWebViewGtk(Passkey, GlibExecutor& executor, Parts parts);

 private:
  void buildWidgets();
  void buildWebView();
  void show(const HalvoWebView::Appearance& appearance);
  void bringWindowForward() const;

  static void onMap(GtkWidget* widget, gpointer self);
  static void onSignIn(GtkButton* button, gpointer self);
  static void onReconnect(GtkButton* button, gpointer self);

  GlibExecutor& executor_;
  Parts parts_;
  std::shared_ptr<HalvoWebView> presenter_;
  std::shared_ptr<Coordinator> coordinator_;
  std::shared_ptr<WebKitWebViewAdapter> webView_;
  Subscription appearance_;

  GtkWidget* root_ = nullptr;
  GtkWidget* banner_ = nullptr;
  GtkWidget* signInButton_ = nullptr;
  GtkWidget* content_ = nullptr;
  GtkWidget* opening_ = nullptr;
  GtkWidget* offline_ = nullptr;
  GtkWidget* offlineMessage_ = nullptr;
  GtkWidget* reconnectButton_ = nullptr;
  GtkWidget* reconnectStack_ = nullptr;
  std::vector<SignalConnection> signals_;
};

}  // namespace halvo
