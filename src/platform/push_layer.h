#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "base/task.h"
#include "platform/keychain.h"
#include "platform/notification_center.h"
#include "platform/notification_service_host.h"
#include "platform/remote_notifications.h"

namespace halvo {

// The application's push layer: what the platform's push service does for the application.
// Registering yields the device token, 32 random bytes kept in the application's own keyring
// item so that the token stays the same across launches; unregistering deletes it. Remote
// notifications arrive through `deliver` (the session-bus inbox calls it): each accepted payload
// is told to the delegate, goes through the notification service when it asks for mutable
// content, and is presented as a remote notification, unless the notification centre cleared
// every notification after it arrived. The token is a credential of this device
// and is never logged; neither are payloads.
class PushLayer final : public RemoteNotifications, public std::enable_shared_from_this<PushLayer> {
 public:
  static constexpr std::size_t kTokenBytes = 32;
  static constexpr std::string_view kTokenAccount = "push-token";
  // A payload's text may take at most this many bytes, as the platform's push service allows.
  static constexpr std::size_t kMaxPayloadBytes = 4096;

  // Registration failures are PlatformErrors of this domain.
  static constexpr std::string_view kErrorDomain = "com.vantrel.Halvo.Push";
  static constexpr long kKeyringUnavailable = 1;
  static constexpr long kNoRandomSource = 2;

  enum class Refusal {
    invalidPayload,  // not a JSON object, or longer than kMaxPayloadBytes
    notRegistered,   // no registration is in force
  };

  struct Collaborators {
    std::shared_ptr<Keychain> keychain;
    // The application's own item that holds the token (see tokenItem).
    KeychainQuery tokenItem;
    std::shared_ptr<NotificationCenter> notifications;
    std::shared_ptr<const NotificationServiceHost> serviceHost;
  };

  // The token's item among the application's own items, whose service is `nativeService`.
  static KeychainQuery tokenItem(std::string nativeService);

  // `executor` is the main loop; it must outlive the layer.
  static std::shared_ptr<PushLayer> make(Executor& executor, Collaborators collaborators);

  void registerForRemoteNotifications() override;
  void unregisterForRemoteNotifications() override;
  void setDelegate(std::weak_ptr<RemoteNotificationsDelegate> delegate) override;

  bool isRegistered() const { return registered_; }

  // Takes one remote notification's payload, as JSON text. A refused payload changes nothing;
  // an accepted one is presented later, on the main loop.
  std::optional<Refusal> deliver(std::string_view payload);

  // What the notification service is handed for `payload`: its alert's title, subtitle and body
  // (an alert that is a string is the body), the payload itself as user info, no attachments.
  static nlohmann::json contentOf(const nlohmann::json& payload);

  // Whether `payload` asks for mutable content ("aps" holds "mutable-content": 1).
  static bool asksForMutableContent(const nlohmann::json& payload);

  // The notification to show for content in the service's form, with the payload's sound; none
  // when a text member is not a string or "userInfo" is not an object. The first attachment with
  // an absolute path becomes the image.
  static std::optional<NotificationContent> notificationContent(const nlohmann::json& content, bool sound);

  struct Passkey {
   private:
    Passkey() = default;
    friend class PushLayer;
  };
  PushLayer(Passkey, Executor& executor, Collaborators collaborators);

 private:
  void completeRegistration();
  static Task<void> present(std::shared_ptr<PushLayer> self, nlohmann::json payload, std::uint64_t clearing);

  Executor& executor_;
  Collaborators collaborators_;
  std::weak_ptr<RemoteNotificationsDelegate> delegate_;
  bool registered_ = false;
  // Moves on every unregistration, so that a registration requested before it does not complete.
  std::uint64_t generation_ = 0;
};

}  // namespace halvo
