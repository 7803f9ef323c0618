#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/platform_error.h"

namespace halvo {

// Hears what the push layer has to say. Calls come on the main loop, never from inside the call
// that caused them.
class RemoteNotificationsDelegate {
 public:
  virtual ~RemoteNotificationsDelegate() = default;

  // The device token: raw bytes, the same on every registration until unregistered.
  virtual void didRegisterForRemoteNotifications(std::string deviceToken) = 0;
  virtual void didFailToRegisterForRemoteNotifications(const PlatformError& error) = 0;
  // A remote notification arrived (before it is presented); the payload is the sender's object.
  virtual void didReceiveRemoteNotification(const nlohmann::json& payload) = 0;
};

// Registration for remote notifications, as the application asks for it.
class RemoteNotifications {
 public:
  virtual ~RemoteNotifications() = default;

  // Answers through the delegate, later, with the device token or the failure.
  virtual void registerForRemoteNotifications() = 0;
  // Forgets the device token, so the next registration yields a new one, and refuses deliveries.
  virtual void unregisterForRemoteNotifications() = 0;

  virtual void setDelegate(std::weak_ptr<RemoteNotificationsDelegate> delegate) = 0;
};

}  // namespace halvo
