#pragma once

// The push coordinator inside the test process on the notification layer of
// NotificationLayerFixture: a native session owner whose requests go through libsoup to the
// loopback stand-in, the push layer's token in the session's real keyring, the notification
// layer's authorisation from its consent record and the fake notification service, and the
// logger on GLib. Each test runs as its own process inside tests/harness/test-session.sh --tls.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/native/native_api.h"
#include "app/native/native_keychain.h"
#include "app/notifications/push_coordinator.h"
#include "notification_layer_fixture.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "platform/linux/glib_logger.h"
#include "platform/linux/secret_keychain.h"
#include "platform/linux/soup_transport.h"
#include "platform/push_layer.h"
#include "shared/halvo_origins.h"
#include "support/log_capture.h"
#include "support/stand_in_server.h"

namespace halvo::test {

// Hands the push layer's answers to the coordinator, as the application delegate does.
class PushForwarder final : public RemoteNotificationsDelegate {
 public:
  explicit PushForwarder(std::weak_ptr<PushCoordinator> push) : push_(std::move(push)) {}
  void didRegisterForRemoteNotifications(std::string deviceToken) override {
    if (const auto push = push_.lock()) push->didRegisterForRemoteNotifications(deviceToken);
  }
  void didFailToRegisterForRemoteNotifications(const PlatformError& error) override {
    if (const auto push = push_.lock()) push->didFailToRegisterForRemoteNotifications(error);
  }
  void didReceiveRemoteNotification(const nlohmann::json&) override {}

 private:
  std::weak_ptr<PushCoordinator> push_;
};

class PushCoordinatorIntegrationFixture : public NotificationLayerFixture {
 protected:
  PushCoordinatorIntegrationFixture() {
    captureLogs();
    auto variables = std::make_shared<MapEnvironment>();
    variables->set("HALVO_ORIGIN", halvo.origin());
    HalvoOrigins::configure(variables, bundle);
  }

  ~PushCoordinatorIntegrationFixture() override {
    coordinator.reset();
    api.reset();
    drain(executor.context());
  }

  // A fresh session of `account` that has the push capability.
  NativeSession aSession() const {
    NativeSession session;
    session.token = "at_" + std::string(40, 't');
    session.identity = account;
    session.expiresAt = executor.clock().nowMilliseconds() + 900'000.0;
    session.capabilities = NativeSession::Capabilities{true, false, false};
    return session;
  }

  // Signs in with aSession() and makes the coordinator, with the previews local alerts use.
  void signIn(PushCoordinator::Previews previews = {}) {
    api = NativeAPI::make(executor,
                          NativeAPI::Collaborators{
                              .keychain = keychain,
                              .bundleIdentifier = bundle.identifier(),
                              .previewContext = NotificationPreviewContext::Store::Configuration::fromBundle(bundle),
                              .transportFactory = transportFactory,
                          },
                          /*persists=*/false);
    api->install(aSession(), false);

    coordinator = PushCoordinator::make(
        executor, api,
        PushCoordinator::Platform{
            .notificationCenter = center,
            .remoteNotifications = push,
            .userDefaults = defaults,
            .log = std::make_shared<GLibLogger>("com.vantrel.Halvo", "Notifications"),
            .isApplicationActive = {},
            .previews = std::move(previews),
        },
        PushCoordinator::Device::current(NativeKeychain::forBundle(keychain, bundle), bundle));
    forwarder = std::make_shared<PushForwarder>(coordinator);
    push->setDelegate(forwarder);
  }

  Bundle bundle = Bundle::load(HALVO_APP_BUNDLE_DIR);
  HalvoIdentity account{"user-1", "workspace-1"};
  StandInServer halvo;
  std::shared_ptr<SecretKeychain> keychain = std::make_shared<SecretKeychain>();
  std::shared_ptr<SoupTransportFactory> transportFactory = std::make_shared<SoupTransportFactory>(executor);
  std::shared_ptr<PushLayer> push = PushLayer::make(
      executor, PushLayer::Collaborators{
                    .keychain = keychain,
                    .tokenItem = PushLayer::tokenItem(NativeKeychain::forBundle(keychain, bundle).service()),
                    .notifications = center,
                    .serviceHost = nullptr,
                });
  std::shared_ptr<NativeAPI> api;
  std::shared_ptr<PushCoordinator> coordinator;
  std::shared_ptr<PushForwarder> forwarder;
};

}  // namespace halvo::test
