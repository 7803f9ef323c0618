#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_runtime.h"
#include "platform/platform_error.h"
#include "platform/remote_notifications.h"

namespace halvo {

// Turns the application's life-cycle events and the push layer's answers into calls on the
// components of the runtime: what native integration does at launch, activation, reopening the
// main window, and the quit sequence that stops calls and presence. It holds no state of its own.
// Main loop only.
class HalvoAppDelegate final : public RemoteNotificationsDelegate,
                               public std::enable_shared_from_this<HalvoAppDelegate> {
 public:
  static constexpr std::string_view kIntegrationDisabledStatus = "Native integration is disabled for this session.";

  // A delegate for `runtime`, made the push layer's delegate at once.
  static std::shared_ptr<HalvoAppDelegate> make(std::shared_ptr<AppRuntime> runtime);

  // The application keeps running with no window.
  static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

  // The user opened the application again: the main window comes forward. The answer is always
  // false (the platform is to do nothing more).
  bool applicationShouldHandleReopen(bool hasVisibleWindows);

  // Launch: with native integration on, the activity monitor and the call poller start, the
  // push layer registers and the launch authorisation flow runs; with it off, the push layer
  // forgets its registration, the native session is reset locally and the connection status says
  // why.
  void applicationDidFinishLaunching();

  // The application went from having no active window to having one.
  void applicationDidBecomeActive();

  // Quit: presence goes offline and is not reported again, call polling ends for good and hides
  // the panel, and the main window may close for real from now on. The native session and the
  // keyring items stay as they are.
  void applicationShouldTerminate();

  void didRegisterForRemoteNotifications(std::string deviceToken) override;
  void didFailToRegisterForRemoteNotifications(const PlatformError& error) override;
  // The content is not read: an arrival is only a reason to look for ringing calls.
  void didReceiveRemoteNotification(const nlohmann::json& payload) override;

  struct Passkey {
   private:
    Passkey() = default;
    friend class HalvoAppDelegate;
  };
  HalvoAppDelegate(Passkey, std::shared_ptr<AppRuntime> runtime);

 private:
  std::shared_ptr<AppRuntime> runtime_;
};

}  // namespace halvo
