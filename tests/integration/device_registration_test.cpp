// Device registration end to end inside the test process: the push coordinator over a native
// session owner whose requests go through libsoup to the loopback stand-in's device endpoint, the
// push layer's token in the session's real keyring, the notification layer's authorisation from
// its consent record and the fake notification service, and the logger on GLib. Each test runs as
// its own process inside tests/harness/test-session.sh --tls.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

namespace halvo {
namespace {

using nlohmann::json;
using test::StandInServer;

const std::string kDevices = "/api/halvo/native/v1/devices";

// Hands the push layer's answers to the coordinator, as the application delegate does.
class Forwarder final : public RemoteNotificationsDelegate {
 public:
  explicit Forwarder(std::weak_ptr<PushCoordinator> push) : push_(std::move(push)) {}
  void didRegisterForRemoteNotifications(std::string deviceToken) override {
    if (const auto push = push_.lock()) push->didRegisterForRemoteNotifications(deviceToken);
  }
  void didFailToRegisterForRemoteNotifications(const PlatformError& error) override {
    if (const auto push = push_.lock()) push->didFailToRegisterForRemoteNotifications(error);
  }
  void didReceiveRemoteNotification(const json&) override {}

 private:
  std::weak_ptr<PushCoordinator> push_;
};

class DeviceRegistrationIntegrationTest : public test::NotificationLayerFixture {
 protected:
  DeviceRegistrationIntegrationTest() {
    test::captureLogs();
    auto variables = std::make_shared<MapEnvironment>();
    variables->set("HALVO_ORIGIN", halvo.origin());
    HalvoOrigins::configure(variables, bundle);
  }

  ~DeviceRegistrationIntegrationTest() override {
    coordinator.reset();
    api.reset();
    test::drain(executor.context());
  }

  // Signs in with a fresh session that has the push capability, and makes the coordinator.
  void signIn() {
    api = NativeAPI::make(executor,
                          NativeAPI::Collaborators{
                              .keychain = keychain,
                              .bundleIdentifier = bundle.identifier(),
                              .previewContext = NotificationPreviewContext::Store::Configuration::fromBundle(bundle),
                              .transportFactory = std::make_shared<SoupTransportFactory>(executor),
                          },
                          /*persists=*/false);
    NativeSession session;
    session.token = "at_" + std::string(40, 't');
    session.identity = HalvoIdentity{"user-1", "workspace-1"};
    session.expiresAt = executor.clock().nowMilliseconds() + 900'000.0;
    session.capabilities = NativeSession::Capabilities{true, false, false};
    api->install(session, false);

    coordinator = PushCoordinator::make(
        executor, api,
        PushCoordinator::Platform{
            .notificationCenter = center,
            .remoteNotifications = push,
            .userDefaults = defaults,
            .log = std::make_shared<GLibLogger>("com.vantrel.Halvo", "Notifications"),
            .isApplicationActive = {},
        },
        PushCoordinator::Device::current(NativeKeychain::forBundle(keychain, bundle), bundle));
    forwarder = std::make_shared<Forwarder>(coordinator);
    push->setDelegate(forwarder);
  }

  Bundle bundle = Bundle::load(HALVO_APP_BUNDLE_DIR);
  StandInServer halvo;
  std::shared_ptr<SecretKeychain> keychain = std::make_shared<SecretKeychain>();
  std::shared_ptr<PushLayer> push = PushLayer::make(
      executor, PushLayer::Collaborators{
                    .keychain = keychain,
                    .tokenItem = PushLayer::tokenItem(NativeKeychain::forBundle(keychain, bundle).service()),
                    .notifications = center,
                    .serviceHost = nullptr,
                });
  std::shared_ptr<NativeAPI> api;
  std::shared_ptr<PushCoordinator> coordinator;
  std::shared_ptr<Forwarder> forwarder;
};

TEST_F(DeviceRegistrationIntegrationTest, TheBodyCarriesTheTokenOnlyWhileAlertsAreAllowed) {
  const struct {
    const char* consent;
    const char* status;
    bool token;
  } cases[] = {
      {"granted", "Background alerts connected to Halvo (development).", true},
      {"refused", "Allow notifications in system settings to receive message alerts.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.consent);
    halvo.clear();
    halvo.route("POST", kDevices, {StandInServer::Answer().contentType("application/json").body(R"({"ok":true})")});
    defaults->setString(kNotificationConsentKey, c.consent);
    signIn();

    // As at launch: register, then the authorisation flow.
    push->registerForRemoteNotifications();
    auto outcome = test::runOnLoop(executor, coordinator->refreshAuthorization());
    EXPECT_TRUE(outcome.succeeded());
    waitFor([&] { return coordinator->registeredBody().has_value() && !coordinator->synchronizing(); });

    EXPECT_EQ(coordinator->deliveryStatus.get(), c.status);
    const auto requests = halvo.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, kDevices);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer at_" + std::string(40, 't'));
    const json body = json::parse(requests[0].body);
    ASSERT_TRUE(coordinator->apnsToken());
    const std::string hex = *coordinator->apnsToken();
    EXPECT_EQ(hex.size(), 64u);
    const KeychainRead stored = keychain->copyMatching(PushLayer::tokenItem("com.vantrel.Halvo.native"));
    ASSERT_EQ(stored.status, KeychainStatus::success);
    EXPECT_EQ(PushCoordinator::hexToken(stored.data), hex);
    EXPECT_EQ(body, (json{{"deviceId", coordinator->device().id},
                          {"bundleId", "com.vantrel.Halvo"},
                          {"platform", "macos"},
                          {"environment", "development"},
                          {"apnsToken", c.token ? json(hex) : json(nullptr)},
                          {"voipToken", nullptr},
                          {"nativeCalls", false}}));
    EXPECT_TRUE(Uuid::parse(coordinator->device().id));

    EXPECT_FALSE(test::logsMentioning("Push alert token received for com.vantrel.Halvo (development)").empty());
    EXPECT_EQ(test::logsMentioning(hex), std::vector<std::string>{});
    EXPECT_EQ(test::logsMentioning(coordinator->device().id), std::vector<std::string>{});
    EXPECT_EQ(test::logsMentioning(std::string(40, 't')), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace halvo
