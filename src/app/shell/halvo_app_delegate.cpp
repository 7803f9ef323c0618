/*
 * Relays application life-cycle events and push-layer callbacks to the runtime's components,
 * keeping no state beyond the runtime pointer. make is the way in, since only this class can make
 * a Passkey, and the push layer gets the delegate as soon as it exists. Launch and activation both
 * branch on nativeIntegrationEnabled, and a remote notification prompts a call poll only when
 * integration is on.
 */
#include "app/shell/halvo_app_delegate.h"

#include <utility>

#include "base/spawn.h"

namespace halvo {

std::shared_ptr<HalvoAppDelegate> HalvoAppDelegate::make(std::shared_ptr<AppRuntime> runtime) {
  // The push layer gets this delegate before make returns, so its callbacks can reach it from the
  // start.
  auto delegate = std::make_shared<HalvoAppDelegate>(Passkey{}, std::move(runtime));
  if (const auto& remote = delegate->runtime_->platform().push.remoteNotifications) remote->setDelegate(delegate);
  return delegate;
}

HalvoAppDelegate::HalvoAppDelegate(Passkey, std::shared_ptr<AppRuntime> runtime) : runtime_(std::move(runtime)) {}

bool HalvoAppDelegate::applicationShouldHandleReopen(bool) {
  runtime_->bringMainWindowForward();
  return false;
}

void HalvoAppDelegate::applicationDidFinishLaunching() {
  AppRuntime& runtime = *runtime_;
  const auto& remote = runtime.platform().push.remoteNotifications;
  // With integration on, each step starts something and the early return skips the teardown below;
  // with it off, nothing is started.
  if (runtime.nativeIntegrationEnabled()) {
    runtime.activity->start();
    runtime.incomingCalls->start();
    if (const auto& center = runtime.platform().push.notificationCenter) {
      center->setDelegate(runtime.push);
      // The layer asks its delegate only while the application is active, as the same focus
      // source that reports activations says.
      center->setApplicationActive(runtime.platform().push.isApplicationActive);
    }
    if (remote) remote->registerForRemoteNotifications();
    // spawn hands the authorisation task to the runtime's executor and does not wait for it.
    spawn(runtime.executor(), runtime.push->refreshAuthorization());
    return;
  }
  if (remote) remote->unregisterForRemoteNotifications();
  runtime.api->resetSession();
  runtime.api->connectionStatus = std::string(kIntegrationDisabledStatus);
}

void HalvoAppDelegate::applicationDidBecomeActive() {
  AppRuntime& runtime = *runtime_;
  // The session link refreshes on every activation, even with integration off.
  runtime.link->refresh();
  if (!runtime.nativeIntegrationEnabled()) return;
  runtime.activity->publish();
  runtime.incomingCalls->poll();
  spawn(runtime.executor(), runtime.push->refreshPermission());
}

void HalvoAppDelegate::applicationShouldTerminate() {
  AppRuntime& runtime = *runtime_;
  runtime.activity->stop();
  runtime.incomingCalls->terminate();
  runtime.mainWindow->setTerminating();
}

void HalvoAppDelegate::didRegisterForRemoteNotifications(std::string deviceToken) {
  runtime_->push->didRegisterForRemoteNotifications(deviceToken);
}

void HalvoAppDelegate::didFailToRegisterForRemoteNotifications(const PlatformError& error) {
  runtime_->push->didFailToRegisterForRemoteNotifications(error);
}

void HalvoAppDelegate::didReceiveRemoteNotification(const nlohmann::json&) {
  if (runtime_->nativeIntegrationEnabled()) runtime_->incomingCalls->poll();
}

}  // namespace halvo
