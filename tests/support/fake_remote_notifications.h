#pragma once

#include <memory>

#include "platform/remote_notifications.h"

namespace halvo::test {

// Counts what the application asks of the push layer; answers nothing by itself (tests hand the
// coordinator its token or failure directly).
class FakeRemoteNotifications final : public RemoteNotifications {
 public:
  void registerForRemoteNotifications() override { ++registrations; }
  void unregisterForRemoteNotifications() override { ++unregistrations; }
  void setDelegate(std::weak_ptr<RemoteNotificationsDelegate> value) override { delegate = std::move(value); }

  int registrations = 0;
  int unregistrations = 0;
  std::weak_ptr<RemoteNotificationsDelegate> delegate;
};

}  // namespace halvo::test
