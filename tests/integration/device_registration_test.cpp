// Device registration end to end inside the test process (see push_coordinator_fixture.h).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "push_coordinator_fixture.h"

namespace halvo {
namespace {

using nlohmann::json;
using test::StandInServer;

const std::string kDevices = "/api/halvo/native/v1/devices";

class DeviceRegistrationIntegrationTest : public test::PushCoordinatorIntegrationFixture {};

// The consent string stored in the defaults selects both the status line expected afterwards and
// whether apnsToken carries the hex token or null.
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
    // Emptied each round so that requests() below holds only this round's single POST, and the
    // route is added again.
    halvo.clear();
    halvo.route("POST", kDevices, {StandInServer::Answer().contentType("application/json").body(R"({"ok":true})")});
    defaults->setString(kNotificationConsentKey, c.consent);
    signIn();

    // As at launch: register, then the authorisation flow.
    push->registerForRemoteNotifications();
    auto outcome = test::runOnLoop(executor, coordinator->refreshAuthorization());
    EXPECT_TRUE(outcome.succeeded());
    // The body is registered before the sync finishes, so both conditions are awaited.
    waitFor([&] { return coordinator->registeredBody().has_value() && !coordinator->synchronizing(); });

    EXPECT_EQ(coordinator->deliveryStatus.get(), c.status);
    const auto requests = halvo.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, kDevices);
    // The access token of 40 't' characters is the one the fixture's sign-in sets up.
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer at_" + std::string(40, 't'));
    const json body = json::parse(requests[0].body);
    ASSERT_TRUE(coordinator->apnsToken());
    const std::string hex = *coordinator->apnsToken();
    // 64 hex characters are a 32-byte token.
    EXPECT_EQ(hex.size(), 64u);
    const KeychainRead stored = keychain->copyMatching(PushLayer::tokenItem("com.vantrel.Halvo.native"));
    ASSERT_EQ(stored.status, KeychainStatus::success);
    // The keychain holds the raw token bytes; hexed, they match the token the coordinator reports.
    EXPECT_EQ(PushCoordinator::hexToken(stored.data), hex);
    EXPECT_EQ(body, (json{{"deviceId", coordinator->device().id},
                          {"bundleId", "com.vantrel.Halvo"},
                          {"platform", "macos"},
                          {"environment", "development"},
                          {"apnsToken", c.token ? json(hex) : json(nullptr)},
                          {"voipToken", nullptr},
                          {"nativeCalls", false}}));
    EXPECT_TRUE(Uuid::parse(coordinator->device().id));

    // The log notes that a token arrived, but never the token itself, the device id or the access
    // token.
    EXPECT_FALSE(test::logsMentioning("Push alert token received for com.vantrel.Halvo (development)").empty());
    EXPECT_EQ(test::logsMentioning(hex), std::vector<std::string>{});
    EXPECT_EQ(test::logsMentioning(coordinator->device().id), std::vector<std::string>{});
    EXPECT_EQ(test::logsMentioning(std::string(40, 't')), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace halvo
