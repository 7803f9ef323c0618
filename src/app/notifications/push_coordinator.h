#pragma once

#include <cstddef>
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
#include "platform/http_transport_factory.h"
#include "platform/image_decoder.h"
#include "platform/user_defaults.h"
#include "shared/halvo_identity.h"
#include "shared/installation_renewal_client.h"
#include "shared/native_delivery.h"
#include "shared/native_open_target.h"
#include "shared/notification_attachment.h"
#include "shared/notification_preview.h"
#include "shared/notification_preview_context.h"

namespace halvo {

// The application's single owner of everything it does with notifications: the notification
// permission and its texts, the push device token and this device's registration with the
// server, how notifications are presented while Halvo is in front and what a tap on one opens,
// the local alerts the web application asks for, and the delivery diagnostics of the settings
// window. One instance lives on the main loop for the life of the program; its tasks hold it
// through shared ownership, but for local alerts, which hold it weakly. It is the notification
// layer's delegate.
//
// Registration passes are single flight: requests that arrive while a pass runs fold into one
// repeat, and every resumption re-checks the native generation, the session token and the token
// revision, so that an answer for a replaced session or token is never recorded. Taps and local
// alerts re-check the signed-in account after every wait in the same way.
class PushCoordinator : public NotificationCenterDelegate, public std::enable_shared_from_this<PushCoordinator> {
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

  // Where local alerts get the server's preview of a web-application message and its image. A
  // member left empty means there is none.
  struct Previews {
    // The stored preview context while it is usable, or none.
    std::function<std::optional<NotificationPreviewContext>()> readContext;
    // The server's preview of the message with this identifier; none, or an error, when there
    // is none to show.
    std::function<Task<std::optional<NotificationPreview>>(std::string messageId)> fetch;
    // The preview image as a file to show; none, or an error, when it cannot be shown.
    std::function<Task<std::optional<NotificationAttachment>>(NotificationPreview::Image image)> attach;

    // The application's own: the context in `store`, a new preview client of `renewal` and
    // `factory` for every preview, and thumbnails made by `decoder` and written into `folder`.
    // `clock` is the main loop's and must outlive them.
    static Previews stored(std::shared_ptr<const NotificationPreviewContext::Store> store,
                           std::shared_ptr<InstallationRenewalClient> renewal,
                           std::shared_ptr<HttpTransportFactory> factory, std::shared_ptr<ImageDecoder> decoder,
                           PreviewImageFolder folder, const Clock& clock);
  };

  struct Platform {
    std::shared_ptr<NotificationCenter> notificationCenter;
    std::shared_ptr<RemoteNotifications> remoteNotifications;
    std::shared_ptr<UserDefaults> userDefaults;
    std::shared_ptr<Logger> log;
    // Whether the application is active; the default answer of `isShowingHalvo`.
    std::function<bool()> isApplicationActive;
    Previews previews;
    // Takes the count off the launcher icon; part of the default clearing.
    std::function<void()> clearLauncherBadge;
  };

  // What the server answers when a delivery is resolved: the account it belongs to and what it
  // opens. Both keys are required; no other key is read.
  struct Resolved {
    HalvoIdentity account;
    NativeOpenTarget target;

    // Throws DecodingError for a missing or mistyped key.
    static Resolved fromJson(const nlohmann::json& json);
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

  // At most this many taps wait for a sign-in; later ones are dropped.
  static constexpr std::size_t kMaxPendingDeliveries = 16;
  // The set of opened deliveries starts again from the newest one once it would pass this size.
  static constexpr std::size_t kMaxRecentDeliveries = 128;
  // The server resolves a delivery for seven days; an expiry further out is not one it set.
  static constexpr double kDeliveryWindowMilliseconds = 604'800'000;
  // For this long after a session was installed, the server's push alerts may still be on their
  // way for what the web application alerts about, so a local alert would show it twice.
  static constexpr double kLocalAlertQuietMilliseconds = 75'000;
  static constexpr std::size_t kMaxAlertTitleCharacters = 120;
  static constexpr std::size_t kMaxAlertBodyCharacters = 240;
  static constexpr std::string_view kGenericAlertTitle = "Vantrel Halvo";
  static constexpr std::string_view kGenericAlertBody = "You have a new notification.";

  // The test notification replaces its predecessor, whose identifier it shares.
  static constexpr std::string_view kTestNotificationIdentifier = "halvo-notification-test";
  static constexpr std::string_view kTestNotificationTitle = "Vantrel Halvo notification test";
  static constexpr std::string_view kTestNeedsPermission = "Allow Halvo notifications in system settings first.";
  static constexpr std::string_view kTestSent =
      "Test sent. Check for the Halvo alert; Focus and system settings control its presentation.";
  static constexpr std::string_view kTestFailed = "The test notification could not be sent. Try again.";
  static constexpr std::string_view kNoIncomingAlerts =
      "The notification list currently has no incoming message alerts from Halvo.";
  static std::string testNotificationBody(const std::string& time);
  static std::string latestIncomingAlertStatus(const std::string& time);
  static std::string presentationStatusText(int alertStyle, int alertSetting);

  // `alertAuthorization` defaults to: the notification settings report authorised or
  // provisional. `clearSystemNotifications` defaults to removing every notification the
  // notification centre shows for us or is still posting, then clearing the launcher badge.
  // `executor` is the main loop; it must outlive the coordinator.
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

  // Set by the composition root. `openTarget` opens a target in the web application (nothing
  // is opened without it); `onRemoteArrival` is told whenever the notification layer asks how to
  // present a remote notification; `isShowingHalvo` says whether the user is looking at the
  // loaded web application; `onActivationToken` is handed the desktop's activation token that
  // came with a tap, before the tap is handled, for the next raise of the main window.
  std::function<void(const std::string& kind, const std::string& id)> openTarget;
  std::function<void()> onRemoteArrival;
  std::function<bool()> isShowingHalvo;
  std::function<void(const std::string& token)> onActivationToken;

  // The launch flow: asks for permission while none has been decided, else re-reads it and, when
  // it is denied and was never explained, raises the help alert once.
  Task<void> refreshAuthorization();
  // Re-reads the permission text, then runs a registration pass.
  Task<void> refreshPermission();
  // Single flight around performAuthorization: concurrent callers share one prompt.
  Task<void> requestAuthorization();
  // The body of the authorisation request.
  Task<void> performAuthorization();
  // The help alert's "Open notification settings". While our own consent record says refused,
  // the notification layer asks again; once the answer allows notifications, the permission text,
  // the push registration and the presentation status follow at once. Never throws but Cancelled.
  Task<void> openNotificationSettings();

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

  // The notification layer's questions. Local notifications are presented with sound and
  // banner; remote ones tell `onRemoteArrival` and are not presented while Halvo is showing.
  Task<PresentationOptions> willPresent(Notification notification) override;
  // A tap: resolved with the server for a remote notification, opened from its user info for a
  // local one.
  Task<void> didReceive(NotificationResponse response) override;

  // A tap on a remote notification, by its user info. Signed out, the delivery is queued for the
  // next sign-in; signed in, a delivery of this account within its time window, not opened and
  // not being resolved, is resolved with the server and its target opened. Never throws.
  Task<void> resolveDelivery(nlohmann::json userInfo);
  // Takes every queued tap, in the order they came, and resolves each; those still signed out
  // go back into the queue. The composition root runs it after a linked session, once the
  // registration pass has ended. Never throws.
  Task<void> resolvePendingDeliveries();
  // A tap on a local alert: opens the target its user info names, when it was posted for the
  // account that is signed in now.
  void openLocalTarget(const nlohmann::json& userInfo);

  // The web application's alert, with its title, body and the target it opens (a target that
  // NativeOpenTarget::isValid refuses counts as none). Returns after the checks that can be made
  // at once; the preview and the posting run on in a task of their own.
  void postLocalAlert(std::string title, std::string body, std::optional<NativeOpenTarget> target);
  // Whether a local alert may be posted at `now` (milliseconds since 1970) while the web
  // application is showing or not: not while a session installed less than 75 s ago has the push
  // capability and the server has acknowledged this device's push destination, unless the web
  // application is showing.
  bool shouldPostLocalAlert(bool showingHalvo, double now) const;

  // The settings window's "Send test notification": asks for permission when none was decided,
  // then posts the test notification; `testStatus` tells the outcome.
  Task<void> sendTestNotification();
  // The settings window's delivery check: `receiptStatus` from the latest remote alert the
  // notification layer still shows, `presentationStatus` from the alert settings.
  Task<void> refreshDeliverySnapshot();

  const Device& device() const { return device_; }
  const std::optional<std::string>& apnsToken() const { return apnsToken_; }
  const std::optional<std::string>& registeredBody() const { return registeredBody_; }
  bool registeredPush() const { return registeredPush_; }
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
  static Task<void> openSettingsTask(std::shared_ptr<PushCoordinator> self);
  void logPromptFailure(const PlatformError& failure);
  static Task<void> synchronizeTask(std::shared_ptr<PushCoordinator> self);
  static Task<void> passes(std::shared_ptr<PushCoordinator> self);
  static Task<PresentationOptions> willPresentTask(std::shared_ptr<PushCoordinator> self, Notification notification);
  static Task<void> didReceiveTask(std::shared_ptr<PushCoordinator> self, NotificationResponse response);
  static Task<void> resolveDeliveryTask(std::shared_ptr<PushCoordinator> self, nlohmann::json userInfo);
  static Task<void> resolvePendingTask(std::shared_ptr<PushCoordinator> self);
  static Task<void> sendTestTask(std::shared_ptr<PushCoordinator> self);
  static Task<void> snapshotTask(std::shared_ptr<PushCoordinator> self);

  // What a local alert was requested under; it is posted only while all of it still holds.
  struct LocalAlertCapture {
    HalvoIdentity identity;
    std::int64_t revision = 0;
    int generation = 0;
    std::optional<Uuid> installationEpoch;
  };
  static Task<void> deliverLocalAlert(std::weak_ptr<PushCoordinator> weak, std::optional<NativeOpenTarget> target,
                                      LocalAlertCapture capture, NotificationContent content);
  bool stillSignedInAs(const LocalAlertCapture& capture) const;
  // Whether the native session held now belongs to `identity`.
  bool holdsSessionOf(const HalvoIdentity& identity) const;
  std::optional<Uuid> previewInstallationEpoch() const;
  bool showingHalvo() const { return isShowingHalvo && isShowingHalvo(); }
  // Whether an answer taken under `generation`, `token` and `revision` no longer fits the state.
  bool isStale(int generation, const std::string& token, std::int64_t revision) const;
  void log(LogLevel level, std::string_view message) const;

  Executor& executor_;
  std::shared_ptr<NativeAPI> api_;
  Platform platform_;
  std::optional<std::string> apnsToken_;
  std::optional<std::string> registeredBody_;
  bool registeredPush_ = false;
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
