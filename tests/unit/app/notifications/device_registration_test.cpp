/*
 * Tests how PushCoordinator registers this device with the server through NativeAPI. A received
 * push token is hex-encoded and bumps a token revision. A synchronization pass then decides, from
 * alert authorization, the session's push capability, the held token and any earlier registration,
 * whether to POST a registration body. On acknowledgement the pass records the revision and a key
 * of session token plus body, so the same body is not sent again until the token or session
 * changes. Requests made during a pass fold into one repeat; failures, replaced sessions,
 * sign-outs and revoke are reflected in the statuses and registration state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/notifications/push_coordinator.h"
#include "push_coordinator_fixture.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Answer;
using test::RecordingLogger;

// The acknowledgement the registration POST needs to count as confirmed.
const char* const kOk = R"({"ok":true})";

class DeviceRegistrationTest : public test::PushCoordinatorFixture {
 protected:
  void SetUp() override {
    makeCoordinator();
    signIn();
  }

  // Runs one pass (with its repeats) to its end.
  void synchronize() {
    // A pass includes any repeats requested while it ran, and must itself succeed; errors show up
    // in the statuses instead.
    auto outcome = test::runTask(executor, push->synchronize());
    EXPECT_TRUE(outcome.succeeded());
  }

  // Delivering a token schedules a pass, so the executor is drained to run it.
  void receiveToken(const std::string& bytes = token32()) {
    push->didRegisterForRemoteNotifications(bytes);
    executor.runUntilIdle();
  }

  std::vector<json> sentBodies() const {
    std::vector<json> bodies;
    // A request without a body parses as JSON null here.
    for (const auto& request : wire->requests()) bodies.push_back(json::parse(request.body.value_or("null")));
    return bodies;
  }

  // The expected registration body; apnsToken is null when the token must be withdrawn. voipToken
  // is always null and nativeCalls false in these tests.
  static json body(const json& apnsToken) {
    return json{{"deviceId", test::kDeviceId}, {"bundleId", "com.vantrel.Halvo"}, {"platform", "macos"},
                {"environment", "development"},    {"apnsToken", apnsToken},         {"voipToken", nullptr},
                {"nativeCalls", false}};
  }

  // token32 is 32 bytes, so this is 64 hex characters.
  const std::string hex = PushCoordinator::hexToken(token32());
};

TEST_F(DeviceRegistrationTest, TokensAreLowerCaseHexTwoDigitsAByte) {
  // Each byte gives two lowercase digits with its leading zero kept, so 0x00 is "00" and 0x0f is
  // "0f"; no bytes give an empty string.
  EXPECT_EQ(PushCoordinator::hexToken(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(PushCoordinator::hexToken(""), "");
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 8), "a0a1a2a3");
}

TEST_F(DeviceRegistrationTest, ANewTokenIsSentAndAcknowledged) {
  wire->enqueue(Answer::json(200, kOk));
  push->didRegisterForRemoteNotifications(token32());

  // The token and its revision are updated at once, while the request waits for the executor to
  // run.
  EXPECT_EQ(push->tokenRevision(), 1);
  EXPECT_EQ(push->apnsToken(), hex);
  EXPECT_EQ(push->deliveryStatus.get(), "Push registered; waiting for Halvo to confirm this device.");
  EXPECT_TRUE(wire->requests().empty());
  executor.runUntilIdle();

  ASSERT_EQ(wire->requests().size(), 1u);
  const HttpRequest& request = wire->requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://app.halvo.example/api/halvo/native/v1/devices");
  EXPECT_EQ(json::parse(*request.body), body(hex));
  EXPECT_EQ(push->deliveryStatus.get(), "Background alerts connected to Halvo (development).");
  EXPECT_TRUE(push->registeredPush());
  EXPECT_EQ(push->acknowledgedTokenRevision(), 1);
  // The key is the session token, a colon, and the dumped body, so a new session token or a new
  // body counts as unregistered.
  EXPECT_EQ(push->registeredBody(), plainSession().token + ":" + body(hex).dump());
  EXPECT_FALSE(push->synchronizing());
  // Both log lines name the bundle and environment but omit the token and device id.
  EXPECT_EQ(log->entries,
            (std::vector<RecordingLogger::Entry>{
                {LogLevel::standard, "Push alert token received for com.vantrel.Halvo (development); token omitted."},
                {LogLevel::standard,
                 "Halvo acknowledged the push alert destination (development); identifiers omitted."}}));
  EXPECT_FALSE(log->mentions(hex));
  EXPECT_FALSE(log->mentions(test::kDeviceId));
}

TEST_F(DeviceRegistrationTest, WhatIsSentFollowsAlertsCapabilityTokenAndEarlierRegistration) {
  const struct {
    const char* name;
    bool authorized;
    bool pushCapability;
    bool token;
    bool registeredBefore;
    const char* status;
    std::optional<json> sent;
  } cases[] = {
      {"alerts off with a token", false, true, true, false,
       "Allow notifications in system settings to receive message alerts.", body(nullptr)},
      {"alerts off, no token, nothing registered", false, true, false, false,
       "Allow notifications in system settings to receive message alerts.", std::nullopt},
      {"alerts off without the capability", false, false, true, false,
       "Allow notifications in system settings to receive message alerts.", std::nullopt},
      {"no capability, nothing registered", true, false, true, false,
       "This Halvo session has not enabled background message alerts.", std::nullopt},
      {"no capability after a registration", true, false, true, true,
       "This Halvo session has not enabled background message alerts.", body(nullptr)},
      {"no token yet", true, true, false, false, "Waiting for push registration.", std::nullopt},
      {"alerts on with a token", true, true, true, false, "Background alerts connected to Halvo (development).",
       body(PushCoordinator::hexToken(token32()))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds transport, API and coordinator so each case starts with no registration and no
    // recorded requests.
    wire = std::make_shared<test::FakeTransport>(executor);
    api.reset();
    makeApi();
    makeCoordinator();
    signIn(true);
    if (c.registeredBefore) {
      wire->enqueue(Answer::json(200, kOk));
      receiveToken();
    } else if (c.token) {
      // The token is held but its own pass ends without a session.
      api->resetSession();
      push->didRegisterForRemoteNotifications(token32());
      executor.runUntilIdle();
    }
    // Signs in again, restoring any session cleared above and setting the capability for this
    // case.
    signIn(c.pushCapability);
    alertsAuthorized = c.authorized;
    // Requests from the setup above are subtracted so only the pass below is counted.
    const std::size_t before = wire->requests().size();
    if (c.sent) wire->enqueue(Answer::json(200, kOk));

    synchronize();

    EXPECT_EQ(push->deliveryStatus.get(), c.status);
    const std::vector<json> bodies = sentBodies();
    ASSERT_EQ(bodies.size() - before, c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(bodies.back(), *c.sent);
    }
    // A push counts as registered only when all three of authorization, capability and token hold.
    EXPECT_EQ(push->registeredPush(), c.authorized && c.pushCapability && c.token);
  }
}

TEST_F(DeviceRegistrationTest, AnAcknowledgedBodyIsNotSentAgainUntilTheTokenOrSessionChanges) {
  wire->enqueue(Answer::json(200, kOk));
  receiveToken();
  ASSERT_EQ(wire->requests().size(), 1u);

  // Nothing changed.
  synchronize();
  EXPECT_EQ(wire->requests().size(), 1u);
  EXPECT_TRUE(push->registeredPush());

  // The same token again: the server must confirm the latest registration.
  wire->enqueue(Answer::json(200, kOk));
  receiveToken();
  EXPECT_EQ(wire->requests().size(), 2u);
  // The same token again still bumps the revision to 2, and the body is re-sent so the
  // acknowledgement matches the latest revision.
  EXPECT_EQ(push->acknowledgedTokenRevision(), 2);

  // A renewed session of the same account: a new key for the same body.
  const std::string renewed = "pt_" + std::string(40, 'r');
  signIn(true, renewed);
  wire->enqueue(Answer::json(200, kOk));
  synchronize();
  ASSERT_EQ(wire->requests().size(), 3u);
  EXPECT_EQ(json::parse(*wire->requests()[2].body), body(hex));
  // Same body under a new session token: a new key, so it is sent once and then treated as
  // acknowledged.
  EXPECT_EQ(push->registeredBody(), renewed + ":" + body(hex).dump());
  synchronize();
  EXPECT_EQ(wire->requests().size(), 3u);
}

TEST_F(DeviceRegistrationTest, AlertsTurnedOffSendOnceWithoutTheToken) {
  wire->enqueue(Answer::json(200, kOk));
  receiveToken();
  alertsAuthorized = false;
  wire->enqueue(Answer::json(200, kOk));
  synchronize();
  ASSERT_EQ(wire->requests().size(), 2u);
  // Withdrawal sends the body with a null token once; the next pass finds that body acknowledged.
  EXPECT_EQ(json::parse(*wire->requests()[1].body), body(nullptr));
  EXPECT_FALSE(push->registeredPush());
  EXPECT_EQ(push->deliveryStatus.get(), "Allow notifications in system settings to receive message alerts.");

  synchronize();
  EXPECT_EQ(wire->requests().size(), 2u);
}

TEST_F(DeviceRegistrationTest, RequestsDuringAPassFoldIntoOneRepeat) {
  // The 1 s delay keeps the first pass in flight while more passes are requested.
  wire->enqueue(Answer::json(200, kOk).delay(1s));
  push->didRegisterForRemoteNotifications(token32());
  executor.runUntilIdle();
  ASSERT_TRUE(push->synchronizing());
  EXPECT_EQ(passes, 1);

  auto second = test::start(executor, push->synchronize());
  auto third = test::start(executor, push->synchronize());
  executor.runUntilIdle();
  // They return at once; the running pass will repeat.
  EXPECT_TRUE(second.finished());
  EXPECT_TRUE(third.finished());
  EXPECT_TRUE(push->synchronizationRequested());

  executor.advance(1s);
  EXPECT_FALSE(push->synchronizing());
  // Two calls folded into one repeat, so there were two passes in all.
  EXPECT_EQ(passes, 2);
  // The repeat found the body acknowledged.
  EXPECT_EQ(wire->requests().size(), 1u);
}

TEST_F(DeviceRegistrationTest, AFailedRequestShowsItsErrorWhileTheSameSessionIsHeld) {
  wire->enqueue(Answer::json(400, R"({"code":"bad_device"})"));
  receiveToken();

  // The delivery status prefixes the error's own sentence, which also becomes the API's connection
  // status.
  EXPECT_EQ(push->deliveryStatus.get(), "Halvo could not confirm background alerts. Halvo could not complete this request (400).");
  EXPECT_EQ(api->connectionStatus.get(), "Halvo could not complete this request (400).");
  EXPECT_FALSE(push->registeredPush());
  EXPECT_EQ(push->registeredBody(), std::nullopt);
  // A failure does not schedule a repeat.
  EXPECT_EQ(passes, 1);  // no repeat
  EXPECT_FALSE(push->synchronizing());
}

TEST_F(DeviceRegistrationTest, AnAnswerOfTheWrongShapeShowsTheInvalidResponseSentence) {
  const struct {
    const char* name;
    const char* answer;
  } cases[] = {
      {"no \"ok\"", R"({"registered":true})"},
      {"\"ok\" of another type", R"({"ok":"yes"})"},
      {"not an object", R"([true])"},
      {"\"ok\" false", R"({"ok":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire = std::make_shared<test::FakeTransport>(executor);
    api.reset();
    makeApi();
    makeCoordinator();
    signIn();
    wire->enqueue(Answer::json(200, c.answer));
    receiveToken();

    EXPECT_EQ(push->deliveryStatus.get(),
              "Halvo could not confirm background alerts. Halvo returned an invalid device response.");
    EXPECT_EQ(api->connectionStatus.get(), "Halvo returned an invalid device response.");
    EXPECT_FALSE(push->registeredPush());
    EXPECT_EQ(push->registeredBody(), std::nullopt);
  }
}

TEST_F(DeviceRegistrationTest, AFailureForASessionReplacedMeanwhileIsNotShown) {
  // The first answer, a 400 delayed 1 s, arrives after the session was replaced; the second answer
  // is queued in case a later request is sent.
  wire->enqueue(Answer::json(400, "{}").delay(1s));
  wire->enqueue(Answer::json(200, kOk));
  push->didRegisterForRemoteNotifications(token32());
  executor.runUntilIdle();
  signIn(true, "pt_" + std::string(40, 'r'));
  const std::string statusBefore = api->connectionStatus.get();
  executor.advance(1s);

  // The late failure belongs to the old session, so neither status shows it.
  EXPECT_EQ(api->connectionStatus.get(), statusBefore);
  EXPECT_EQ(push->deliveryStatus.get(), "Push registered; waiting for Halvo to confirm this device.");
  EXPECT_FALSE(push->registeredPush());
}

TEST_F(DeviceRegistrationTest, AnAcknowledgementForAnOlderTokenIsNotRecordedAndThePassRepeats) {
  wire->enqueue(Answer::json(200, kOk).delay(1s));
  wire->enqueue(Answer::json(200, kOk));
  push->didRegisterForRemoteNotifications(token32());
  executor.runUntilIdle();
  std::string other = token32();
  // Changing the first byte makes a distinct token, received while the first request is still out.
  other[0] = '\x01';
  push->didRegisterForRemoteNotifications(other);
  executor.advance(1s);

  ASSERT_EQ(wire->requests().size(), 2u);
  EXPECT_EQ(json::parse(*wire->requests()[1].body), body(PushCoordinator::hexToken(other)));
  // The late acknowledgement of revision 1 is not recorded; the repeat sends the new token and
  // records revision 2.
  EXPECT_EQ(push->acknowledgedTokenRevision(), 2);
  EXPECT_TRUE(push->registeredPush());
}

TEST_F(DeviceRegistrationTest, ASignOutDuringTheRequestEndsThePassSignedOut) {
  wire->enqueue(Answer::json(200, kOk).delay(1s));
  push->didRegisterForRemoteNotifications(token32());
  executor.runUntilIdle();
  api->resetSession();
  // Clearing the session updates the delivery status at once, before the in-flight answer arrives.
  EXPECT_EQ(push->deliveryStatus.get(), "Sign in to reconnect Halvo alerts.");
  executor.advance(1s);

  EXPECT_EQ(passes, 1);  // the repeat ended at the refresh, before asking
  EXPECT_EQ(push->deliveryStatus.get(), "Sign in to reconnect Halvo alerts.");
  EXPECT_EQ(push->registeredBody(), std::nullopt);
  // -1 means no revision is acknowledged; the answer that arrived after sign-out recorded nothing.
  EXPECT_EQ(push->acknowledgedTokenRevision(), -1);
  EXPECT_FALSE(push->registeredPush());
  EXPECT_FALSE(push->synchronizing());
}

TEST_F(DeviceRegistrationTest, WithoutASessionThePassEndsAtTheRefreshAndKeepsItsStatus) {
  api->resetSession();
  receiveToken();
  // The status left by receiving the token stays, and the pass is not counted because it stopped
  // before asking the server.
  EXPECT_EQ(push->deliveryStatus.get(), "Push registered; waiting for Halvo to confirm this device.");
  EXPECT_EQ(passes, 0);
  EXPECT_TRUE(wire->requests().empty());
  EXPECT_FALSE(push->synchronizing());
}

TEST_F(DeviceRegistrationTest, ARegistrationFailureIsShownWithItsDomainAndCode) {
  wire->enqueue(Answer::json(200, kOk));
  receiveToken();
  push->didFailToRegisterForRemoteNotifications(PlatformError("com.vantrel.Halvo.Push", 1, "The keyring is not available."));

  // The status shows the error's domain and code; the message text is left out.
  EXPECT_EQ(push->deliveryStatus.get(), "Push registration failed (com.vantrel.Halvo.Push, 1). Reopen Halvo to retry.");
  EXPECT_FALSE(push->registeredPush());
  // A registration failure keeps the earlier token and its revision.
  EXPECT_EQ(push->apnsToken(), hex);
  EXPECT_EQ(push->tokenRevision(), 1);
  EXPECT_EQ(log->entries.back(),
            (RecordingLogger::Entry{LogLevel::error, "Push registration failed: com.vantrel.Halvo.Push 1"}));
}

TEST_F(DeviceRegistrationTest, RevokeClearsTheRegistrationButKeepsTheToken) {
  wire->enqueue(Answer::json(200, kOk));
  receiveToken();
  push->revoke();

  // Revoke bumps the local alert revision and the token revision. With the token revision at 2,
  // the earlier acknowledgement of revision 1 no longer matches and the acknowledged revision
  // resets to -1. The token is kept and a pass is requested.
  EXPECT_EQ(push->localAlertRevision(), 1);
  EXPECT_EQ(push->registeredBody(), std::nullopt);
  EXPECT_FALSE(push->registeredPush());
  EXPECT_EQ(push->deliveryStatus.get(), "Sign in to reconnect Halvo alerts.");
  EXPECT_EQ(push->tokenRevision(), 2);
  EXPECT_EQ(push->acknowledgedTokenRevision(), -1);
  EXPECT_TRUE(push->synchronizationRequested());
  EXPECT_EQ(push->apnsToken(), hex);
  EXPECT_EQ(clears, 1);

  // The next pass registers the kept token again.
  wire->enqueue(Answer::json(200, kOk));
  synchronize();
  ASSERT_EQ(wire->requests().size(), 2u);
  // The kept token is registered again with the same body, since revoke cleared the acknowledged
  // key.
  EXPECT_EQ(json::parse(*wire->requests()[1].body), body(hex));
}

}  // namespace
}  // namespace halvo
