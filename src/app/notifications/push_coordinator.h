#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/native/native_api.h"
#include "app/native/native_keychain.h"
#include "base/executor.h"
#include "base/published.h"
#include "base/shared_task.h"
#include "base/task.h"
#include "base/uuid.h"
#include "platform/bundle.h"
#include "platform/logger.h"
#include "platform/notification_center.h"
#include "platform/platform_error.h"
#include "platform/remote_notifications.h"
#include "platform/user_defaults.h"
#include "shared/native_delivery.h"

namespace halvo {

// The application's single owner of everything it does with notifications: the notification
// permission and its texts, the push device token and this device's registration with the
// server, and the state that presentation, taps and local alerts build on. One instance lives on
// the main loop for the life of the program; its tasks hold it through shared ownership.
//
// Registration passes are single flight: requests that arrive while a pass runs fold into one
// repeat, and every resumption re-checks the native generation, the session token and the token
// revision, so that an answer for a replaced session or token is never recorded.
class PushCoordinator : public std::enable_shared_from_this<PushCoordinator> {
 public:
  // What the registration describes; sent unchanged as the first four keys of its body.
  struct Device {
    std::string id;
    std::string bundleId;
    std::string platform;
    std::string environment;

    friend bool operator==(const Device&, const Device&) = default;

    // This device: its stored identifier (made on first use), the bundle's identifier (empty
    // without one), the platform word the server knows, and the bundle's HalvoAPNSEnvironment
    // when that is a string, else "development".
    static Device current(const NativeKeychain& keychain, const Bundle& bundle);
  };

  // Whether alerts are authorised right now.
  using AlertAuthorization = std::function<Task<bool>()>;
  // Removes this application's notifications.
  using ClearSystemNotifications = std::function<void()>;

  struct Platform {
    std::shared_ptr<NotificationCenter> notificationCenter;
    std::shared_ptr<RemoteNotifications> remoteNotifications;
    std::shared_ptr<UserDefaults> userDefaults;
    std::shared_ptr<Logger> log;
    // Whether the application is active; the default answer of `isShowingHalvo`.
    std::function<bool()> isApplicationActive;
  };

  // The complete set of permission texts.
  static constexpr std::string_view kNotRequested = "Not requested";
  static constexpr std::string_view kAllowed = "Allowed";
  static constexpr std::string_view kDisabledInSettings = "Disabled in system settings";
  static constexpr std::string_view kCheckSettings = "Check system notification settings";
  static constexpr std::string_view kPromptFailed = "Couldn\u2019t open the notification permission prompt. Try again.";

  // The complete set of delivery status texts, but the two that carry a value.
  static constexpr std::string_view kWaitingForRegistration = "Waiting for push registration.";
  static constexpr std::string_view kWaitingForConfirmation = "Push registered; waiting for Halvo to confirm this device.";
  static constexpr std::string_view kSignInToConnect = "Push registered; sign in to connect Halvo alerts.";
  static constexpr std::string_view kAllowInSettings =
      "Allow notifications in system settings to receive message alerts.";
  static constexpr std::string_view kNoBackgroundAlerts = "This Halvo session has not enabled background message alerts.";
  static constexpr std::string_view kSignInToReconnect = "Sign in to reconnect Halvo alerts.";
  static std::string registrationFailedStatus(const std::string& domain, long code);
  static std::string connectedStatus(const std::string& environment);
  static std::string confirmationFailedStatus(const std::string& description);

  // Set once the permission has been explained: before the prompt, and when the launch flow
  // raises the help alert.
  static constexpr std::string_view kPermissionExplainedKey = "halvo.notificationPermissionExplained.v1";
  static constexpr std::string_view kEnvironmentKey = "HalvoAPNSEnvironment";
  static constexpr std::string_view kDefaultEnvironment = "development";
  static constexpr std::string_view kDevicesPath = "/devices";

  // `alertAuthorization` defaults to: the notification settings report authorised or
  // provisional. `clearSystemNotifications` defaults to removing every notification the
  // notification centre shows for us. `executor` is the main loop; it must outlive the coordinator.
  static std::shared_ptr<PushCoordinator> make(Executor& executor, std::shared_ptr<NativeAPI> api, Platform platform,
                                               Device device, AlertAuthorization alertAuthorization = {},
                                               ClearSystemNotifications clearSystemNotifications = {});

  // Observable state for the settings view and the permission-help alert.
  Published<std::string> permission{std::string(kNotRequested)};
  Published<std::string> deliveryStatus{std::string(kWaitingForRegistration)};
  Published<std::string> receiptStatus;
  Published<std::string> presentationStatus;
  Published<std::string> testStatus;
  Published<bool> showPermissionHelp{false};

  // Set by the composition root.
  std::function<void(const std::string& kind, const std::string& id)> openTarget;
  std::function<void()> onRemoteArrival;
  std::function<bool()> isShowingHalvo;

  // The launch flow: asks for permission while none has been decided, else re-reads it and, when
  // it is denied and was never explained, raises the help alert once.
  Task<void> refreshAuthorization();
  // Re-reads the permission text, then runs a registration pass.
  Task<void> refreshPermission();
  // Single flight around performAuthorization: concurrent callers share one prompt.
  Task<void> requestAuthorization();
  // The body of the authorisation request.
  Task<void> performAuthorization();
  void openNotificationSettings();

  // The push layer's answers.
  void didRegisterForRemoteNotifications(std::string_view deviceToken);
  void didFailToRegisterForRemoteNotifications(const PlatformError& error);
  // Lower-case hexadecimal, two digits per byte.
  static std::string hexToken(std::string_view bytes);

  // One registration pass, with its repeats. Never throws.
  Task<void> synchronize();
  // Sign-out clean-up: forgets the acknowledged registration, queued work and this account's
  // notifications; the token itself stays for the next sign-in.
  void revoke();

  const Device& device() const { return device_; }
  const std::optional<std::string>& apnsToken() const { return apnsToken_; }
  const std::optional<std::string>& registeredBody() const { return registeredBody_; }
  bool registeredAPNs() const { return registeredAPNs_; }
  std::int64_t tokenRevision() const { return tokenRevision_; }
  std::int64_t acknowledgedTokenRevision() const { return acknowledgedTokenRevision_; }
  bool synchronizing() const { return synchronizing_; }
  bool synchronizationRequested() const { return synchronizationRequested_; }
  const std::set<Uuid>& recentDeliveries() const { return recentDeliveries_; }
  const std::set<Uuid>& resolvingDeliveries() const { return resolvingDeliveries_; }
  const std::vector<NativeDelivery>& pendingDeliveries() const { return pendingDeliveries_; }
  std::int64_t localAlertRevision() const { return localAlertRevision_; }
  bool authorizationInFlight() const { return static_cast<bool>(authorizationTask_); }

  struct Passkey {
   private:
    Passkey() = default;
    friend class PushCoordinator;
  };
  PushCoordinator(Passkey, Executor& executor, std::shared_ptr<NativeAPI> api, Platform platform, Device device,
                  AlertAuthorization alertAuthorization, ClearSystemNotifications clearSystemNotifications);

 private:
  static Task<void> refreshAuthorizationTask(std::shared_ptr<PushCoordinator> self);
  static Task<void> refreshPermissionTask(std::shared_ptr<PushCoordinator> self);
  static Task<void> requestAuthorizationTask(std::shared_ptr<PushCoordinator> self);
  static Task<void> runAuthorization(std::shared_ptr<PushCoordinator> self, std::uint64_t request);
  static Task<void> performAuthorizationTask(std::shared_ptr<PushCoordinator> self);
  static Task<void> synchronizeTask(std::shared_ptr<PushCoordinator> self);
  static Task<void> passes(std::shared_ptr<PushCoordinator> self);
  // Whether an answer taken under `generation`, `token` and `revision` no longer fits the state.
  bool isStale(int generation, const std::string& token, std::int64_t revision) const;
  void log(LogLevel level, std::string_view message) const;

  Executor& executor_;
  std::shared_ptr<NativeAPI> api_;
  Platform platform_;
  std::optional<std::string> apnsToken_;
  std::optional<std::string> registeredBody_;
  bool registeredAPNs_ = false;
  std::int64_t tokenRevision_ = 0;
  std::int64_t acknowledgedTokenRevision_ = -1;
  bool synchronizing_ = false;
  bool synchronizationRequested_ = false;
  std::set<Uuid> recentDeliveries_;
  std::set<Uuid> resolvingDeliveries_;
  std::vector<NativeDelivery> pendingDeliveries_;
  std::int64_t localAlertRevision_ = 0;
  Device device_;
  AlertAuthorization alertAuthorization_;
  ClearSystemNotifications clearSystemNotifications_;
  std::shared_ptr<SharedTask<void>> authorizationTask_;
  // Names the authorisation request in `authorizationTask_`.
  std::uint64_t authorizationRequest_ = 0;
};

}  // namespace halvo
