#pragma once

#include <memory>
#include <optional>
#include <string>

#include "../native/native_api_fixture.h"
#include "app/notifications/push_coordinator.h"
#include "support/fake_notification_center.h"
#include "support/fake_remote_notifications.h"
#include "support/memory_user_defaults.h"
#include "support/recording_logger.h"

namespace halvo::test {

inline constexpr const char* kDeviceId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// A push coordinator over the native session owner of NativeApiFixture (its requests on `wire`),
// with a fake notification centre, push layer, user defaults and logger. Alerts count as
// authorised while `alertsAuthorized` is true; `passes` counts the registration passes that got
// as far as asking.
class PushCoordinatorFixture : public NativeApiFixture {
 protected:
  ~PushCoordinatorFixture() override { push.reset(); }

  std::shared_ptr<PushCoordinator> makeCoordinator() {
    if (!api) makeApi();
    push = PushCoordinator::make(
        executor, api,
        PushCoordinator::Platform{
            .notificationCenter = center,
            .remoteNotifications = remote,
            .userDefaults = defaults,
            .log = log,
            .isApplicationActive = {},
            .previews = previews,
        },
        device,
        [this]() { return alertAuthorization(&alertsAuthorized, &passes); },
        [this]() { ++clears; });
    std::weak_ptr<PushCoordinator> weak = push;
    api->onIdentityChange = [this, weak]() {
      ++identityChanges;
      if (const auto coordinator = weak.lock()) coordinator->revoke();
    };
    return push;
  }

  // Signed in with a session without renewal, whose push capability the test chooses.
  void signIn(bool pushCapability = true, std::string token = plainSession().token) {
    if (!api) makeApi();
    NativeSession session = plainSession();
    session.capabilities.push = pushCapability;
    session.token = std::move(token);
    api->install(session, false);
  }

  static Task<bool> alertAuthorization(const bool* authorized, int* count) {
    ++*count;
    co_return *authorized;
  }

  static std::string token32() {
    std::string bytes;
    for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<char>(0xA0 + i));
    return bytes;
  }

  PushCoordinator::Device device{kDeviceId, "com.vantrel.Halvo", "macos", "development"};
  // Local alerts get no previews unless a test sets them before making the coordinator.
  PushCoordinator::Previews previews;
  std::shared_ptr<FakeNotificationCenter> center = std::make_shared<FakeNotificationCenter>();
  std::shared_ptr<FakeRemoteNotifications> remote = std::make_shared<FakeRemoteNotifications>();
  std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  bool alertsAuthorized = true;
  int passes = 0;
  int clears = 0;
  std::shared_ptr<PushCoordinator> push;
};

}  // namespace halvo::test
