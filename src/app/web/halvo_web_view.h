#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/native/native_api.h"
#include "app/web/halvo_web_model.h"
#include "base/executor.h"
#include "base/published.h"
#include "base/task.h"

namespace halvo {

// The main window's content as a presenter: a sign-in banner while the native session needs a new
// sign-in, "Opening Halvo…" until the deployment is settled, then the main web view (built once,
// then loading the current web origin), and over it an offline panel whenever the web model holds
// a load error. The GTK view binds `appearance` to its widgets and reports the two buttons; the
// web view itself is built by the closure it hands in. Main loop only.
class HalvoWebView : public std::enable_shared_from_this<HalvoWebView> {
 public:
  static constexpr std::string_view kBannerText = "Sign in again to restore notifications and incoming calls.";
  static constexpr std::string_view kSignInButton = "Sign in";
  static constexpr std::string_view kOpeningText = "Opening Halvo…";
  static constexpr std::string_view kOfflineHeadline = "Can’t reach Vantrel Halvo";
  static constexpr std::string_view kReconnectButton = "Reconnect";

  // What the window shows.
  struct Appearance {
    bool showsBanner = false;
    // False while the deployment is being settled: the opening indicator shows instead of the page.
    bool ready = false;
    // The offline panel's text, while it shows.
    std::optional<std::string> offlineMessage;
    // The panel's button shows progress and cannot be pressed while a load runs.
    bool offlineLoading = false;

    friend bool operator==(const Appearance&, const Appearance&) = default;
  };

  struct Collaborators {
    std::shared_ptr<HalvoWebModel> model;
    // Its `needsSignIn` shows the banner.
    std::shared_ptr<NativeAPI> api;
    // Settles the current web origin; the deployment probe runs at most once per process, and
    // every later call returns when that one run has ended.
    std::function<Task<void>()> resolveDeployment;
    // Builds the main web view and attaches everything to it; called once, after the deployment is
    // settled and before the first load.
    std::function<void()> buildWebView;
  };

  static std::shared_ptr<HalvoWebView> make(Executor& executor, Collaborators collaborators);

  Published<Appearance> appearance;

  // The view is shown for the first time: settles the deployment, then builds the web view and
  // loads the current web origin. Later calls do nothing.
  void start();

  // Loads the current web origin in the main web view ("Sign in", "Reconnect"). Nothing happens
  // before the web view exists.
  void reconnect();

  bool ready() const { return ready_; }

  struct Passkey {
   private:
    Passkey() = default;
    friend class HalvoWebView;
  };
  HalvoWebView(Passkey, Executor& executor, Collaborators collaborators);
  HalvoWebView(const HalvoWebView&) = delete;
  HalvoWebView& operator=(const HalvoWebView&) = delete;

 private:
  void present();
  void becomeReady();
  static Task<void> startTask(std::weak_ptr<HalvoWebView> weak, std::function<Task<void>()> resolveDeployment);

  Executor& executor_;
  Collaborators collaborators_;
  bool started_ = false;
  bool ready_ = false;
  Subscription needsSignIn_;
  Subscription loadError_;
  Subscription isLoading_;
};

}  // namespace halvo
