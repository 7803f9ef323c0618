#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/calls/halvo_incoming_call.h"
#include "app/calls/halvo_incoming_call_panel.h"
#include "app/calls/halvo_incoming_calls.h"
#include "app/native/native_api.h"
#include "app/notifications/notification_preference_settings.h"
#include "app/notifications/push_coordinator.h"
#include "app/presence/halvo_activity_monitor.h"
#include "app/halvo_main_window.h"
#include "app/web/halvo_web_model.h"
#include "app/web/session_link.h"
#include "base/executor.h"
#include "platform/activity_sources.h"
#include "platform/environment.h"
#include "platform/http_transport.h"
#include "shared/installation_renewal_client.h"

namespace halvo {

// Whether native integration is on for this process: off only while "HALVO_NATIVE_BRIDGE" is
// exactly "0"; an absent variable, an empty one or any other value leaves it on. Read afresh at
// every call, so every caller sees the environment as it is now.
bool nativeIntegrationEnabled(const Environment& environment);

// The application's composition root: the one object that makes exactly one of each long-lived
// component, keeps them for the life of the program and connects them to each other through
// closures. Every closure installed here holds its targets weakly and does nothing once a target
// is gone, with one exception: the message-preview setting's exchange holds the session link
// strongly. The components know nothing of each other beyond those closures, so each one can be
// built and exercised alone.
//
// The application builds it once, in its start-up handler, and installs it as `shared()`; the
// delegate, the scene and the settings window reach the components only through it. Main loop only.
class AppRuntime : public std::enable_shared_from_this<AppRuntime> {
 public:
  // The platform's parts the graph is built on, chosen by the program (or a test).
  struct Platform {
    // The native session owner's collaborators. It persists and, without a renewal client
    // here, uses the program's shared renewal client; tests hand their own client and transport.
    NativeAPI::Collaborators native;
    std::shared_ptr<HttpTransport> nativeTestTransport;
    std::shared_ptr<InstallationRenewalClient> renewalClient;
    // The push coordinator's platform and this device's description.
    PushCoordinator::Platform push;
    PushCoordinator::Device device;
    PushCoordinator::AlertAuthorization alertAuthorization;
    // The main bundle's keys that the session link reports.
    SessionLink::Configuration link;
    // The incoming-call panel's desktop side, and what the call poller runs on.
    std::shared_ptr<IncomingCallPanelHost> panelHost;
    HalvoIncomingCalls::Collaborators calls;
    // What the activity monitor watches.
    std::shared_ptr<ActivitySources> activitySources;
    // Sleep and wake for the call poller. Watched from construction for the life of the
    // program; only `willSleep` and `didWake` are heard.
    std::shared_ptr<ActivitySources> powerEvents;
    // The process environment, for the native-integration switch.
    std::shared_ptr<const Environment> environment;
    // Brings the attached main window forward: de-iconify it, make the application the active
    // one whatever else is, then focus the window and raise it. Only called while a window is
    // attached.
    std::function<void()> presentMainWindow;
    // Keeps the desktop's activation token that came with a notification tap, for the raise
    // that the tap brings about.
    std::function<void(const std::string& token)> keepActivationToken;
  };

  static constexpr std::string_view kCallKind = "call";

  // Builds the whole graph in its fixed order and connects it. `executor` is the main loop; it
  // must outlive the runtime.
  static std::shared_ptr<AppRuntime> make(Executor& executor, Platform platform);

  // The program's one runtime, once installed; null before. Installing twice is a programming
  // error (std::logic_error): a second instance of the application never builds a second graph.
  static void installShared(std::shared_ptr<AppRuntime> runtime);
  static const std::shared_ptr<AppRuntime>& shared();

  // The components, in the order they are made. Readers use them and never replace them.
  std::shared_ptr<HalvoIncomingCallPanel> incomingPanel;
  std::shared_ptr<HalvoWebModel> web;
  std::shared_ptr<HalvoMainWindow> mainWindow;
  std::shared_ptr<NativeAPI> api;
  std::shared_ptr<PushCoordinator> push;
  std::shared_ptr<SessionLink> link;
  std::shared_ptr<NotificationPreferenceSettings> previewSettings;
  // Owns the presence publisher (its `publisher()`).
  std::shared_ptr<HalvoActivityMonitor> activity;
  std::shared_ptr<HalvoIncomingCalls> incomingCalls;

  Executor& executor() const { return executor_; }
  const Platform& platform() const { return platform_; }
  bool nativeIntegrationEnabled() const;

  // The shared steps that the taps, an accepted call, the delegate's reopen and deep links use:
  // when the main window is attached, it comes forward and takes the focus; nothing otherwise.
  void bringMainWindowForward();

  // Brings the main window forward, then, with native integration on, asks the page to open the
  // target of `kind` and `id` (replacing a target still waiting for the page). A target the
  // open-target script refuses still brings the window forward and leaves a waiting one alone.
  void openTarget(const std::string& kind, const std::string& id);

  struct Passkey {
   private:
    Passkey() = default;
    friend class AppRuntime;
  };
  AppRuntime(Passkey, Executor& executor, Platform platform);
  AppRuntime(const AppRuntime&) = delete;
  AppRuntime& operator=(const AppRuntime&) = delete;

 private:
  void build();

  // What the closures do, each on targets they hold weakly.
  static void acceptCall(const std::weak_ptr<AppRuntime>& runtime, const HalvoIncomingCall& call);
  static void clearAccount(const std::weak_ptr<HalvoIncomingCalls>& calls, const std::weak_ptr<HalvoActivityMonitor>& activity,
                           const std::weak_ptr<PushCoordinator>& push,
                           const std::weak_ptr<NotificationPreferenceSettings>& previews,
                           const std::weak_ptr<HalvoWebModel>& web);
  static Task<std::optional<Picture>> loadAvatar(std::weak_ptr<HalvoIncomingCalls> calls, HalvoIncomingCall call);
  static Task<void> afterLink(std::weak_ptr<PushCoordinator> push,
                              std::weak_ptr<NotificationPreferenceSettings> previews);
  static void powerEvent(Executor& executor, const std::weak_ptr<HalvoIncomingCalls>& calls,
                         const std::shared_ptr<const Environment>& environment, ActivityEvent event);

  Executor& executor_;
  Platform platform_;
};

}  // namespace halvo
