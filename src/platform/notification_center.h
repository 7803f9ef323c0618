#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/task.h"

namespace halvo {

// Where a notification came from. The desktop's notification service cannot tell, so every
// request says it: remote notifications came through the push layer, local ones were posted by
// the application itself.
enum class NotificationOrigin { remote, local };

// How a notification may be presented, as bits; a delegate answers a combination.
using PresentationOptions = unsigned;
namespace presentation {
inline constexpr PresentationOptions none = 0;
inline constexpr PresentationOptions badge = 1;
inline constexpr PresentationOptions sound = 2;
inline constexpr PresentationOptions banner = 16;
}  // namespace presentation

// The authorisation statuses the system distinguishes, with the platform's raw values. On this
// desktop: the user has not answered our prompt (notDetermined); refused it, or the desktop's
// switch for this application is off (denied); granted it while a notification service runs
// (authorized); granted it while no notification service runs (ephemeral). `provisional` is never
// reported here but keeps its meaning for callers.
namespace authorization {
inline constexpr int notDetermined = 0;
inline constexpr int denied = 1;
inline constexpr int authorized = 2;
inline constexpr int provisional = 3;
inline constexpr int ephemeral = 4;
}  // namespace authorization

struct NotificationSettings {
  int authorizationStatus = authorization::notDetermined;
  // 2 (enabled) while notifications can be shown, 1 (disabled) otherwise.
  int alertSetting = 1;
  // 1 (banner) unless the desktop hides this application's banners, then 0 (none).
  int alertStyle = 1;
};

struct NotificationContent {
  std::string title;
  std::string subtitle;
  std::string body;
  // Stays in this process; the notification service never sees it. Always a JSON object.
  nlohmann::json userInfo = nlohmann::json::object();
  // Whether the notification asks for the desktop's message sound.
  bool sound = false;
  // An absolute path of an image to show beside the text.
  std::optional<std::filesystem::path> imagePath;
};

struct NotificationRequest {
  // Posting a request with the identifier of an earlier one replaces that notification.
  std::string identifier;
  NotificationContent content;
  NotificationOrigin origin = NotificationOrigin::local;
};

// A notification the layer was asked to present, and when (milliseconds since 1970).
struct Notification {
  NotificationRequest request;
  double date = 0;
};

// The user acted on a notification we posted.
struct NotificationResponse {
  Notification notification;
  // "default": the notification itself, or its "Open" button, was clicked.
  std::string actionIdentifier;
  // The desktop's token for raising our window, when it sent one.
  std::optional<std::string> activationToken;
};

// Decides how notifications are presented while the application is active, and hears of taps.
// One owner; held weakly by the layer.
class NotificationCenterDelegate {
 public:
  virtual ~NotificationCenterDelegate() = default;

  // Asked only while the application is active. The layer posts nothing unless the answer holds
  // `presentation::banner`, and plays the sound only when it holds `presentation::sound`.
  virtual Task<PresentationOptions> willPresent(Notification notification) = 0;

  virtual Task<void> didReceive(NotificationResponse response) = 0;
};

// The desktop's notifications as the system's logic uses them.
class NotificationCenter {
 public:
  // Errors of this layer are PlatformErrors of this domain.
  static constexpr std::string_view kErrorDomain = "com.vantrel.Halvo.Notifications";
  static constexpr long kNotAllowed = 1;         // the status forbids posting
  static constexpr long kPromptUnavailable = 2;  // the permission prompt cannot be shown
  static constexpr long kServiceFailed = 3;      // the notification service refused or did not answer

  virtual ~NotificationCenter() = default;

  // The current settings, read afresh.
  virtual Task<NotificationSettings> notificationSettings() = 0;

  // Asks the user once, with the application's own prompt, and remembers the answer; once
  // answered it answers the same without asking again. True when notifications are allowed.
  // Throws PlatformError when the prompt cannot be shown.
  virtual Task<bool> requestAuthorization() = 0;

  // Presents a notification. While the status is notDetermined or denied nothing is posted and
  // PlatformError kNotAllowed is thrown. While the application is active the delegate decides
  // how it is presented (without a delegate it is not presented), otherwise it is shown as a
  // banner with its sound. Throws PlatformError kServiceFailed when the service refuses it.
  virtual Task<void> add(NotificationRequest request) = 0;

  // The notifications that are still shown, in the order they were posted.
  virtual std::vector<Notification> deliveredNotifications() const = 0;
  virtual void removeDeliveredNotifications(const std::vector<std::string>& identifiers) = 0;
  virtual void removeAllDeliveredNotifications() = 0;
  // How many times every notification was cleared so far. A clearing withdraws the posts already
  // on their way; whoever holds a notification before it reaches `add` compares this count to
  // drop one that arrived before a later clearing.
  virtual std::uint64_t clearings() const = 0;

  // Opens this application's notification settings. While our own consent record says refused,
  // that is our consent prompt again, since no settings page of the desktop can change the record:
  // "Allow" records granted (and, while the desktop's own switch for the application is off, also
  // starts the desktop's notification settings), "Don't Allow" keeps refused, and a prompt closed
  // without an answer changes nothing. Otherwise it starts the desktop's notification settings,
  // when the desktop has a program for them. Ends once the prompt is answered or the program has
  // started. Throws PlatformError (kPromptUnavailable) when the prompt cannot be shown.
  virtual Task<void> openNotificationSettings() = 0;

  virtual void setDelegate(std::weak_ptr<NotificationCenterDelegate> delegate) = 0;
  // Whether one of the application's windows has the focus; without it the application never is.
  virtual void setApplicationActive(std::function<bool()> isActive) = 0;
};

// The application's own one-time permission prompt.
class NotificationConsentPrompt {
 public:
  virtual ~NotificationConsentPrompt() = default;

  // True for "Allow", false for "Don't Allow", none when the prompt was closed without an answer.
  // Throws PlatformError (NotificationCenter::kPromptUnavailable) when it cannot be shown.
  virtual Task<std::optional<bool>> ask() = 0;
};

}  // namespace halvo
