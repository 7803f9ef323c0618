#include "app/app_runtime.h"

#include <stdexcept>
#include <utility>

#include "app/web/halvo_bridge.h"
#include "app/web/halvo_origins_web.h"
#include "base/spawn.h"

namespace halvo {

namespace {

std::shared_ptr<AppRuntime>& sharedSlot() {
  static std::shared_ptr<AppRuntime> runtime;
  return runtime;
}

}  // namespace

bool nativeIntegrationEnabled(const Environment& environment) {
  return HalvoBridge::isEnabled(environment);
}

std::shared_ptr<AppRuntime> AppRuntime::make(Executor& executor, Platform platform) {
  auto runtime = std::make_shared<AppRuntime>(Passkey{}, executor, std::move(platform));
  runtime->build();
  return runtime;
}

void AppRuntime::installShared(std::shared_ptr<AppRuntime> runtime) {
  if (sharedSlot()) throw std::logic_error("The application's runtime is installed once.");
  sharedSlot() = std::move(runtime);
}

const std::shared_ptr<AppRuntime>& AppRuntime::shared() { return sharedSlot(); }

AppRuntime::AppRuntime(Passkey, Executor& executor, Platform platform)
    : executor_(executor), platform_(std::move(platform)) {}

bool AppRuntime::nativeIntegrationEnabled() const {
  return platform_.environment == nullptr || halvo::nativeIntegrationEnabled(*platform_.environment);
}

void AppRuntime::build() {
  const std::weak_ptr<AppRuntime> self = weak_from_this();

  // 1-4: the views' models, with nothing connected yet.
  incomingPanel = HalvoIncomingCallPanel::make(executor_, platform_.panelHost);
  web = std::make_shared<HalvoWebModel>();
  mainWindow = std::make_shared<HalvoMainWindow>();

  // 5: the native session owner restores the stored session at once.
  api = NativeAPI::make(executor_, platform_.native, true, platform_.nativeTestTransport, platform_.renewalClient);

  // 6-8.
  push = PushCoordinator::make(executor_, api, platform_.push, platform_.device, platform_.alertAuthorization);
  // The link registers the same device the coordinator describes: one read of its identifier, and
  // one identifier even when the keyring could not keep a newly made one.
  link = SessionLink::make(executor_, api, platform_.link, nullptr,
                           platform_.device.id.empty() ? std::nullopt : std::optional<std::string>(platform_.device.id),
                           platform_.native.keychain);
  // The one closure that holds its target strongly: the preview setting cannot work without the
  // link, and the link never holds the setting.
  previewSettings = NotificationPreferenceSettings::make(
      api, [link = link](HalvoIdentity identity, std::optional<bool> desired) {
        return link->notificationPreviews(std::move(identity), desired);
      });

  // The two providers that the presence publisher and the call poller share.
  const std::weak_ptr<NativeAPI> weakApi = api;
  const std::weak_ptr<SessionLink> weakLink = link;
  HalvoPresencePublisher::IdentityProvider identity = [weakApi]() -> std::optional<HalvoIdentity> {
    const auto owner = weakApi.lock();
    return owner ? owner->observedIdentity.get() : std::nullopt;
  };
  SessionPageProvider page = [weakLink]() -> std::shared_ptr<SessionPage> {
    const auto attached = weakLink.lock();
    return attached ? attached->page() : nullptr;
  };

  // 9-11.
  const auto publisher = HalvoPresencePublisher::make(executor_, identity, page);
  activity = HalvoActivityMonitor::make(publisher, platform_.activitySources, executor_);
  const std::weak_ptr<HalvoWebModel> weakWeb = web;
  const std::weak_ptr<HalvoIncomingCallPanel> weakPanel = incomingPanel;
  incomingCalls = HalvoIncomingCalls::make(
      executor_, identity, page,
      [weakWeb, weakPanel](const HalvoIncomingCall& call) {
        // A page-opened call window that rings for a call goes before the native panel shows.
        if (const auto model = weakWeb.lock(); model && model->closeIncomingDisplay) model->closeIncomingDisplay();
        if (const auto panel = weakPanel.lock()) panel->show(call);
      },
      [weakPanel]() {
        if (const auto panel = weakPanel.lock()) panel->hide();
      },
      platform_.calls);

  // 12: the panel's decisions.
  const std::weak_ptr<HalvoIncomingCalls> weakCalls = incomingCalls;
  incomingPanel->onOpen = [self](const HalvoIncomingCall& call) { acceptCall(self, call); };
  incomingPanel->onDismiss = [weakCalls](const HalvoIncomingCall& call) {
    if (const auto calls = weakCalls.lock()) calls->dismiss(call);
  };
  incomingPanel->loadAvatar = [weakCalls](HalvoIncomingCall call) { return loadAvatar(weakCalls, std::move(call)); };

  // 13: what the push coordinator asks of the shell.
  const std::weak_ptr<HalvoMainWindow> weakWindow = mainWindow;
  push->isShowingHalvo = [weakWindow, weakWeb]() {
    const auto window = weakWindow.lock();
    const auto model = weakWeb.lock();
    return window && model && window->isFrontmost() && !model->isLoading.get() && !model->loadError.get();
  };
  push->openTarget = [self](const std::string& kind, const std::string& id) {
    if (const auto runtime = self.lock()) runtime->openTarget(kind, id);
  };
  push->onActivationToken = platform_.keepActivationToken;

  // 14: a reset or another identity clears every account's state, in this order.
  const std::weak_ptr<HalvoActivityMonitor> weakActivity = activity;
  const std::weak_ptr<PushCoordinator> weakPush = push;
  const std::weak_ptr<NotificationPreferenceSettings> weakPreviews = previewSettings;
  api->onIdentityChange = [weakCalls, weakActivity, weakPush, weakPreviews, weakWeb]() {
    clearAccount(weakCalls, weakActivity, weakPush, weakPreviews, weakWeb);
  };

  // 15: after a linked session.
  Executor* executor = &executor_;
  link->onConnected = [executor, weakCalls, weakActivity, weakPush, weakPreviews]() {
    if (const auto calls = weakCalls.lock()) calls->poll();
    if (const auto monitor = weakActivity.lock()) monitor->publish();
    spawn(*executor, afterLink(weakPush, weakPreviews));
  };

  // 16.
  push->onRemoteArrival = [weakCalls]() {
    if (const auto calls = weakCalls.lock()) calls->poll();
  };

  // 17: sleep and wake concern the call poller only (the activity monitor watches them itself).
  // The watch lasts for the life of the program.
  if (platform_.powerEvents) {
    platform_.powerEvents->start(
        [executor, weakCalls, environment = platform_.environment](ActivityEvent event) {
          powerEvent(*executor, weakCalls, environment, event);
        });
  }
}

void AppRuntime::bringMainWindowForward() {
  if (!mainWindow->window()) return;
  if (platform_.presentMainWindow) platform_.presentMainWindow();
}

void AppRuntime::openTarget(const std::string& kind, const std::string& id) {
  bringMainWindowForward();
  if (!nativeIntegrationEnabled()) return;
  std::optional<std::string> script = HalvoWebOrigins::openTargetScript(kind, id);
  if (!script) return;
  web->pendingOpenScript = std::move(script);
  web->flushPendingOpenScript();
}

void AppRuntime::acceptCall(const std::weak_ptr<AppRuntime>& weak, const HalvoIncomingCall& call) {
  const auto runtime = weak.lock();
  if (!runtime) return;
  const auto calls = runtime->incomingCalls;
  // Only the call the poller still offers, and only while it rings: a panel that lags behind the
  // poller must not open a call that has been replaced or has ended.
  if (!calls || calls->current() != call) return;
  if (!call.isValid(runtime->executor_.clock().nowMilliseconds())) return;
  calls->dismiss(call);
  // The page opens a call by its channel, not its room.
  runtime->openTarget(std::string(kCallKind), call.channelId);
}

void AppRuntime::clearAccount(const std::weak_ptr<HalvoIncomingCalls>& calls,
                              const std::weak_ptr<HalvoActivityMonitor>& activity,
                              const std::weak_ptr<PushCoordinator>& push,
                              const std::weak_ptr<NotificationPreferenceSettings>& previews,
                              const std::weak_ptr<HalvoWebModel>& web) {
  if (const auto poller = calls.lock()) poller->stop();
  if (const auto monitor = activity.lock()) monitor->publisher()->reset();
  if (const auto coordinator = push.lock()) coordinator->revoke();
  if (const auto settings = previews.lock()) settings->reset();
  if (const auto model = web.lock()) {
    // A target queued for the old account is never opened for the new one.
    model->pendingOpenScript = std::nullopt;
    if (model->clearExports) model->clearExports();
  }
}

Task<std::optional<Picture>> AppRuntime::loadAvatar(std::weak_ptr<HalvoIncomingCalls> weak, HalvoIncomingCall call) {
  const auto calls = weak.lock();
  if (!calls) co_return std::nullopt;
  auto loading = calls->avatar(std::move(call));
  co_return co_await std::move(loading);
}

Task<void> AppRuntime::afterLink(std::weak_ptr<PushCoordinator> weakPush,
                                 std::weak_ptr<NotificationPreferenceSettings> weakPreviews) {
  if (const auto push = weakPush.lock()) {
    auto registering = push->synchronize();
    co_await std::move(registering);
  }
  // Taps queued while no session was held, in the order they came.
  if (const auto push = weakPush.lock()) {
    auto resolving = push->resolvePendingDeliveries();
    co_await std::move(resolving);
  }
  if (const auto previews = weakPreviews.lock()) {
    auto reading = previews->update(std::nullopt);
    co_await std::move(reading);
  }
}

void AppRuntime::powerEvent(Executor& executor, const std::weak_ptr<HalvoIncomingCalls>& calls,
                            const std::shared_ptr<const Environment>& environment, ActivityEvent event) {
  if (event == ActivityEvent::willSleep) {
    // Polling stops before sleep whatever the switch says.
    executor.post([calls]() {
      if (const auto poller = calls.lock()) {
        poller->invalidateTimer();
        poller->stop();
      }
    });
  } else if (event == ActivityEvent::didWake) {
    executor.post([calls, environment]() {
      if (environment && !halvo::nativeIntegrationEnabled(*environment)) return;
      if (const auto poller = calls.lock()) poller->start();
    });
  }
}

}  // namespace halvo
