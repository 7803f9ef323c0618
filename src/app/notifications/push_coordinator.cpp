/*
 * Implements the permission side of PushCoordinator. The constructor fills in default
 * authorization and clearing hooks when none are given. The tasks read the notification centre's
 * settings, map the status to a permission text, and register for remote notifications when alerts
 * are allowed. requestAuthorization lets concurrent callers share one running performAuthorization
 * through authorizationTask_, which is cleared when that work ends. refreshPermission finishes
 * with a registration pass, and openNotificationSettings finishes with a delivery snapshot. Each
 * public task passes shared_from_this to a static coroutine.
 */
#include "app/notifications/push_coordinator.h"

#include <string>
#include <utility>

#include "base/cancellation.h"
#include "shared/installation_state.h"

namespace halvo {

namespace {

// The default authorization counts only authorized and provisional. Ephemeral answers false here.
Task<bool> authorizedBySettings(std::shared_ptr<NotificationCenter> center) {
  auto reading = center->notificationSettings();
  const NotificationSettings settings = co_await std::move(reading);
  co_return settings.authorizationStatus == authorization::authorized ||
      settings.authorizationStatus == authorization::provisional;
}

}  // namespace

PushCoordinator::Device PushCoordinator::Device::current(const NativeKeychain& keychain, const Bundle& bundle) {
  // The fields follow the order id, bundleId, platform, environment. A bundle without an
  // identifier gives an empty bundleId.
  return Device{
      keychain.deviceIdentifier(),
      bundle.identifier().value_or(""),
      std::string(RenewalDevice::kPlatform),
      bundle.string(kEnvironmentKey).value_or(std::string(kDefaultEnvironment)),
  };
}

std::shared_ptr<PushCoordinator> PushCoordinator::make(Executor& executor, std::shared_ptr<NativeAPI> api,
                                                       Platform platform, Device device,
                                                       AlertAuthorization alertAuthorization,
                                                       ClearSystemNotifications clearSystemNotifications) {
  return std::make_shared<PushCoordinator>(Passkey(), executor, std::move(api), std::move(platform),
                                           std::move(device), std::move(alertAuthorization),
                                           std::move(clearSystemNotifications));
}

PushCoordinator::PushCoordinator(Passkey, Executor& executor, std::shared_ptr<NativeAPI> api, Platform platform,
                                 Device device, AlertAuthorization alertAuthorization,
                                 ClearSystemNotifications clearSystemNotifications)
    : executor_(executor),
      api_(std::move(api)),
      platform_(std::move(platform)),
      device_(std::move(device)),
      alertAuthorization_(std::move(alertAuthorization)),
      clearSystemNotifications_(std::move(clearSystemNotifications)) {
  // Defaults are installed only when the caller passed an empty function. The lambdas capture the
  // notification centre by shared pointer, not `this`.
  if (!alertAuthorization_) {
    alertAuthorization_ = [center = platform_.notificationCenter]() { return authorizedBySettings(center); };
  }
  if (!clearSystemNotifications_) {
    // The launcher badge hook is optional; without it, only the delivered notifications are
    // removed.
    clearSystemNotifications_ = [center = platform_.notificationCenter, badge = platform_.clearLauncherBadge]() {
      center->removeAllDeliveredNotifications();
      if (badge) badge();
    };
  }
  // By default Halvo counts as showing whenever the application is active, and as not showing when
  // that hook is missing.
  isShowingHalvo = [isActive = platform_.isApplicationActive]() { return isActive && isActive(); };
}

void PushCoordinator::log(LogLevel level, std::string_view message) const {
  // Without a logger, messages are dropped.
  if (platform_.log) platform_.log->log(level, message);
}

Task<void> PushCoordinator::refreshAuthorization() { return refreshAuthorizationTask(shared_from_this()); }

Task<void> PushCoordinator::refreshAuthorizationTask(std::shared_ptr<PushCoordinator> self) {
  auto reading = self->platform_.notificationCenter->notificationSettings();
  const NotificationSettings snapshot = co_await std::move(reading);
  // An undecided status leads to the prompt and returns, skipping the permission re-read and the
  // help check.
  if (snapshot.authorizationStatus == authorization::notDetermined) {
    auto requesting = requestAuthorizationTask(self);
    co_await std::move(requesting);
    co_return;
  }
  auto refreshing = refreshPermissionTask(self);
  co_await std::move(refreshing);
  // The snapshot decides, not a fresh read: the help belongs to what the launch found.
  UserDefaults& defaults = *self->platform_.userDefaults;
  // The help appears once per stored flag. For example, denied at launch with the flag unset sets
  // the flag and raises the help; a later denied launch finds the flag set and does nothing.
  if (snapshot.authorizationStatus == authorization::denied && !defaults.boolean(kPermissionExplainedKey)) {
    defaults.setBoolean(kPermissionExplainedKey, true);
    self->showPermissionHelp = true;
  }
}

Task<void> PushCoordinator::refreshPermission() { return refreshPermissionTask(shared_from_this()); }

Task<void> PushCoordinator::refreshPermissionTask(std::shared_ptr<PushCoordinator> self) {
  auto reading = self->platform_.notificationCenter->notificationSettings();
  const NotificationSettings settings = co_await std::move(reading);
  // Any status other than the three named, ephemeral included, maps to kCheckSettings here.
  switch (settings.authorizationStatus) {
    case authorization::authorized:
    case authorization::provisional:
      self->permission = std::string(kAllowed);
      break;
    case authorization::denied:
      self->permission = std::string(kDisabledInSettings);
      break;
    case authorization::notDetermined:
      self->permission = std::string(kNotRequested);
      break;
    default:
      self->permission = std::string(kCheckSettings);
      break;
  }
  // The registration pass runs after the text is set, whatever the status.
  auto synchronizing = synchronizeTask(self);
  co_await std::move(synchronizing);
}

Task<void> PushCoordinator::requestAuthorization() { return requestAuthorizationTask(shared_from_this()); }

Task<void> PushCoordinator::requestAuthorizationTask(std::shared_ptr<PushCoordinator> self) {
  // A request already in flight is joined rather than started again.
  std::shared_ptr<SharedTask<void>> running = self->authorizationTask_;
  if (!running) {
    // The counter names this request, so a guard from an older request that ends late cannot clear
    // a newer task.
    const std::uint64_t request = ++self->authorizationRequest_;
    running = std::make_shared<SharedTask<void>>([self, request]() { return runAuthorization(self, request); });
    self->authorizationTask_ = running;
  }
  auto waiting = running->get();
  co_await std::move(waiting);
}

Task<void> PushCoordinator::runAuthorization(std::shared_ptr<PushCoordinator> self, std::uint64_t request) {
  // The request is over when its work is, not when its first caller comes back: a caller that
  // stopped waiting must not leave a finished request in place for every later one to join.
  ScopeGuard clear([&self, request]() {
    // For example, request 3 finishes while authorizationRequest_ is still 3, so the slot is
    // cleared and the next caller starts a fresh request.
    if (self->authorizationRequest_ == request) self->authorizationTask_.reset();
  });
  auto performing = performAuthorizationTask(self);
  co_await std::move(performing);
}

Task<void> PushCoordinator::performAuthorization() { return performAuthorizationTask(shared_from_this()); }

Task<void> PushCoordinator::performAuthorizationTask(std::shared_ptr<PushCoordinator> self) {
  NotificationCenter& center = *self->platform_.notificationCenter;
  auto reading = center.notificationSettings();
  const NotificationSettings settings = co_await std::move(reading);
  // The status is logged as its raw integer value.
  const int status = settings.authorizationStatus;
  self->log(LogLevel::info, "Notification authorization status: " + std::to_string(status));

  switch (status) {
    case authorization::authorized:
    case authorization::provisional:
    case authorization::ephemeral:
      self->permission = std::string(kAllowed);
      // Every allowed status registers for remote notifications again.
      self->platform_.remoteNotifications->registerForRemoteNotifications();
      co_return;
    case authorization::notDetermined:
      break;
    case authorization::denied:
      // The flag is left alone here: whoever asks while notifications are off sees the help.
      self->permission = std::string(kDisabledInSettings);
      self->showPermissionHelp = true;
      co_return;
    default:
      self->permission = std::string(kCheckSettings);
      co_return;
  }

  // Set before the prompt: the prompt is shown only once, whatever its outcome.
  self->platform_.userDefaults->setBoolean(kPermissionExplainedKey, true);
  std::optional<bool> granted;
  std::optional<PlatformError> failure;
  // Cancelled is rethrown so that cancellation propagates. Any other std::exception becomes a
  // PlatformError with an empty domain and code 0.
  try {
    auto asking = center.requestAuthorization();
    granted = co_await std::move(asking);
  } catch (const Cancelled&) {
    throw;
  } catch (const PlatformError& error) {
    failure = error;
  } catch (const std::exception& error) {
    failure = PlatformError("", 0, error.what());
  }
  // After the try, exactly one of failure and granted is set.
  if (failure) {
    self->logPromptFailure(*failure);
  } else if (*granted) {
    self->permission = std::string(kAllowed);
    self->platform_.remoteNotifications->registerForRemoteNotifications();
  } else {
    self->permission = std::string(kDisabledInSettings);
  }
}

void PushCoordinator::logPromptFailure(const PlatformError& failure) {
  log(LogLevel::error, "Notification permission request failed: " + failure.domain() + " " +
                           std::to_string(failure.code()) + ": " + failure.what());
  // Failures to open settings also end here, so they show the prompt-failed text too.
  permission = std::string(kPromptFailed);
}

Task<void> PushCoordinator::openNotificationSettings() { return openSettingsTask(shared_from_this()); }

Task<void> PushCoordinator::openSettingsTask(std::shared_ptr<PushCoordinator> self) {
  NotificationCenter& center = *self->platform_.notificationCenter;
  try {
    // A failure to open settings is logged and ends the task; only Cancelled escapes.
    auto opening = center.openNotificationSettings();
    co_await std::move(opening);
  } catch (const Cancelled&) {
    throw;
  } catch (const PlatformError& error) {
    self->logPromptFailure(error);
    co_return;
  } catch (const std::exception& error) {
    self->logPromptFailure(PlatformError("", 0, error.what()));
    co_return;
  }

  // The desktop's own settings change nothing while they are being opened; only our prompt
  // answered with "Allow" can have allowed notifications just now.
  auto reading = center.notificationSettings();
  const NotificationSettings settings = co_await std::move(reading);
  // Only the allowed statuses continue. Any other status leaves the permission text as it was.
  switch (settings.authorizationStatus) {
    case authorization::authorized:
    case authorization::provisional:
    case authorization::ephemeral:
      break;
    default:
      co_return;
  }
  self->permission = std::string(kAllowed);
  self->platform_.remoteNotifications->registerForRemoteNotifications();
  // The snapshot refreshes the delivery and presentation statuses after the grant.
  auto snapshot = snapshotTask(self);
  co_await std::move(snapshot);
}

}  // namespace halvo
