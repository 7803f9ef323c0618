// The push layer hosted by the test process: its inbox on the test session's bus, called by
// another bus client; the notification service of this build run for mutable content against the
// loopback stand-in; its notifications posted to the fake notification service; its device token
// in the session's real keyring. Each test runs as its own process inside
// tests/harness/test-session.sh --tls.

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../unit/platform/scratch_directory.h"
#include "app/notifications/push_coordinator.h"
#include "notification_layer_fixture.h"
#include "platform/linux/gdbus_push_inbox.h"
#include "platform/linux/gio_process_launcher.h"
#include "platform/linux/secret_keychain.h"
#include "platform/push_layer.h"
#include "support/bus_client.h"
#include "support/deadlines.h"
#include "support/log_capture.h"
#include "support/preview_scenario.h"
#include "support/stand_in_server.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::BusClient;
using test::PreviewScenario;
using test::StandInServer;

const std::string kPath(GDBusPushInbox::kObjectPath);
const std::string kInterface(GDBusPushInbox::kInterface);

class TokenDelegate final : public RemoteNotificationsDelegate {
 public:
  // Tokens, failures and payloads only ever grow, and the same delegate is reused across restarts
  // in start(), so counts in a test include everything since the fixture was built.
  void didRegisterForRemoteNotifications(std::string deviceToken) override { tokens.push_back(deviceToken); }
  void didFailToRegisterForRemoteNotifications(const PlatformError& error) override {
    failures.push_back(error.what());
  }
  void didReceiveRemoteNotification(const json& payload) override { payloads.push_back(payload); }

  std::vector<std::string> tokens;
  std::vector<std::string> failures;
  std::vector<json> payloads;
};

class PushInboxTest : public test::NotificationLayerFixture {
 protected:
  PushInboxTest() { test::captureLogs(); }

  // Ends the inbox before dropping this fixture's hold on the layer, the same order start() uses
  // when it replaces them.
  ~PushInboxTest() override {
    inbox.reset();
    push.reset();
  }

  // The push layer with its inbox, running the service program at `program`.
  void start(const fs::path& program = NotificationServiceHost::programIn(HALVO_APP_BUNDLE_DIR),
             NotificationServiceHost::Timings timings = {}) {
    // The old inbox is ended before a new layer exists, so this fixture never has two inboxes on
    // the connection; the keyring, launcher and delegate are kept, which is what lets a restart
    // find its earlier token.
    inbox.reset();
    // Each start gets its own service host with the given program and timings, so one test can
    // switch service programs between starts.
    auto host = std::make_shared<NotificationServiceHost>(executor, launcher, program, timings);
    push = PushLayer::make(executor, PushLayer::Collaborators{
                                         .keychain = keychain,
                                         .tokenItem = PushLayer::tokenItem("com.vantrel.Halvo.native"),
                                         .notifications = center,
                                         .serviceHost = host,
                                     });
    push->setDelegate(tokens);
    inbox.emplace(executor, connection.get(), push);
  }

  std::string registerDevice() {
    // Waits for a token beyond those already seen, or for any failure; since failures are never
    // cleared, one earlier failure ends every later wait at once.
    const std::size_t before = tokens->tokens.size();
    push->registerForRemoteNotifications();
    waitFor([&] { return tokens->tokens.size() > before || !tokens->failures.empty(); });
    EXPECT_TRUE(tokens->failures.empty());
    // The latest token, which after a failed wait may be one from an earlier registration; empty
    // only when none ever arrived.
    return tokens->tokens.empty() ? "" : tokens->tokens.back();
  }

  // Calls Deliver as another client of the bus would; the D-Bus error name, or none.
  std::optional<std::string> deliver(const std::string& payload) {
    // Deliver is addressed to this process's own unique name but sent from the separate stranger
    // connection, so the call crosses the bus as an outside client's would.
    const std::string self = g_dbus_connection_get_unique_name(connection.get());
    return stranger.call(executor.context(), self, kPath, kInterface, "Deliver",
                         g_variant_new("(s)", payload.c_str()))
        .errorName;
  }

  // Waits until `count` notifications are posted, and returns what the service got.
  std::vector<json> posted(std::size_t count, std::chrono::milliseconds limit = test::kHangLimit) {
    // Waits on the center's count, then returns every record the fake service holds, which may
    // exceed `count`; callers check the size themselves.
    waitFor([&] { return center->deliveredNotifications().size() >= count; }, limit);
    return server->notifyRecords();
  }

  std::shared_ptr<SecretKeychain> keychain = std::make_shared<SecretKeychain>();
  std::shared_ptr<GioProcessLauncher> launcher = std::make_shared<GioProcessLauncher>(executor);
  std::shared_ptr<TokenDelegate> tokens = std::make_shared<TokenDelegate>();
  std::shared_ptr<PushLayer> push;
  std::optional<GDBusPushInbox> inbox;
  BusClient stranger;
};

TEST_F(PushInboxTest, APlainDeliveryPostsOneNotificationWithItsAlertText) {
  start();
  // Registration comes first: an unregistered layer refuses deliveries with NotRegistered, as the
  // next test shows.
  registerDevice();
  const json payload{{"aps", {{"alert", {{"title", "Ada Lovelace"}, {"body", "Lunch at noon?"}}}, {"sound", "default"}}},
                     {"deliveryId", "7D8F0A62-1B3C-4D5E-8F90-A1B2C3D4E5F6"}};
  EXPECT_EQ(deliver(payload.dump()), std::nullopt);

  const std::vector<json> records = posted(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["summary"], "Ada Lovelace");
  EXPECT_EQ(records[0]["body"], "Lunch at noon?");
  // The payload's "default" sound is expected to arrive as this sound-name hint rather than as the
  // word itself.
  EXPECT_EQ(records[0]["hints"]["sound-name"], "message-new-instant");
  EXPECT_EQ(tokens->payloads, std::vector<json>{payload});
  const std::vector<Notification> delivered = center->deliveredNotifications();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].request.origin, NotificationOrigin::remote);
  EXPECT_EQ(delivered[0].request.content.userInfo, payload);
}

TEST_F(PushInboxTest, RefusedDeliveriesGetTheirErrorAndPostNothing) {
  start();
  const std::string unregistered = R"({"aps":{"alert":"Hi"}})";
  EXPECT_EQ(deliver(unregistered), "com.vantrel.Halvo.Push1.Error.NotRegistered");

  registerDevice();
  std::string tooLong = R"({"aps":{"alert":"Hi"},"pad":")";
  // The prefix above is 29 bytes; adding kMaxPayloadBytes - 30 'x's and the two closing characters
  // makes a valid JSON object exactly one byte over the limit.
  tooLong += std::string(PushLayer::kMaxPayloadBytes + 1 - tooLong.size() - 2, 'x') + "\"}";
  ASSERT_EQ(tooLong.size(), PushLayer::kMaxPayloadBytes + 1);
  // Three refusals: valid JSON that is not an object, text that is not JSON, and a payload one
  // byte too long.
  for (const std::string& payload : {std::string("[\"aps\"]"), std::string("not json"), tooLong}) {
    SCOPED_TRACE(payload.substr(0, 20));
    EXPECT_EQ(deliver(payload), "com.vantrel.Halvo.Push1.Error.InvalidPayload");
  }
  // Unregistering returns the inbox to refusing with NotRegistered, as before the first
  // registration.
  push->unregisterForRemoteNotifications();
  EXPECT_EQ(deliver(unregistered), "com.vantrel.Halvo.Push1.Error.NotRegistered");

  // A delivery the layer takes afterwards is the first thing the service sees.
  registerDevice();
  EXPECT_EQ(deliver(R"({"aps":{"alert":"After"}})"), std::nullopt);
  const std::vector<json> records = posted(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["body"], "After");
  // One payload only: none of the refused deliveries reached the delegate.
  EXPECT_EQ(tokens->payloads.size(), 1u);
}

TEST_F(PushInboxTest, MutableContentIsRewrittenByTheNotificationServiceFromTheServersPreview) {
  StandInServer halvo;
  PreviewScenario scenario(halvo.origin());
  g_setenv("HALVO_ORIGIN", halvo.origin().c_str(), TRUE);
  scenario.storeContext(*keychain, false);
  halvo.route("POST", scenario.previewPath(),
              {StandInServer::Answer().contentType("application/json").body(
                  scenario.previewBody("Ada Lovelace", test::uncompressedPng(160, 120)))});
  start();
  registerDevice();

  const json payload = scenario.userInfo(scenario.now() + PreviewScenario::kHour);
  EXPECT_EQ(deliver(payload.dump()), std::nullopt);

  const std::vector<json> records = posted(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["summary"], "Ada Lovelace");
  EXPECT_EQ(records[0]["body"], "Lunch at noon?");
  // The hint holds a file URI; g_filename_from_uri returns null for anything else, and the
  // assertion then prints the URI.
  const std::string uri = records[0]["hints"].value("image-path", "");
  GCharPtr file(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
  ASSERT_TRUE(file) << uri;
  const fs::path image(file.get());
  EXPECT_EQ(image.parent_path().filename(), "HalvoNotificationPreviews");
  std::ifstream in(image, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(center->deliveredNotifications().at(0).request.content.userInfo, payload);
  // Exactly one preview request: the service fetched once and did not retry.
  EXPECT_EQ(halvo.requests().size(), 1u);
}

TEST_F(PushInboxTest, AServiceThatFailsOrStallsStillLeadsToTheOriginal) {
  test::ScratchDirectory scratch;
  const fs::path pidFile = scratch.path() / "service.pid";
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"exits at once", "exit 3"},
      {"answers nonsense and exits", "echo 'not json'; echo '{\"type\":\"deliver\",\"id\":\"other\"}'"},
      {"never answers", "echo $$ > " + pidFile.string() + "; exec sleep 600"},
      {"is not there", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake notification service per case, so posted(1) sees only this case's record.
    server.reset();
    server.emplace();
    // Each case has its own directory named after it; for "is not there" the script is empty and
    // no program file is written.
    const fs::path program = scratch.path() / c.name / "HalvoNotificationService";
    if (!c.script.empty()) {
      fs::create_directories(program.parent_path());
      std::ofstream(program) << "#!/bin/sh\n" << c.script << "\n";
      // owner_all gives the owner execute permission, so the launcher can run the script.
      fs::permissions(program, fs::perms::owner_all);
    }
    // Short times, so that a stalled service is killed within the test.
    start(program, NotificationServiceHost::Timings{300ms, 300ms});
    registerDevice();
    const json payload{{"aps", {{"alert", {{"title", "Halvo"}, {"body", "New message"}}}, {"mutable-content", 1}}}};
    EXPECT_EQ(deliver(payload.dump()), std::nullopt);

    const std::vector<json> records = posted(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["summary"], "Halvo");
    EXPECT_EQ(records[0]["body"], "New message");
    // Cleared so the next case's posted(1) waits for a new notification instead of finding this
    // one.
    center->removeAllDeliveredNotifications();
  }
  // The stalled service was ended, not left behind.
  std::ifstream in(pidFile);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // kill with signal 0 only checks existence; ESRCH means no such process is left.
  waitFor([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

TEST_F(PushInboxTest, TheDeviceTokenSurvivesARestartAndIsNeverLogged) {
  start();
  const std::string token = registerDevice();
  // Every token is expected to be 32 characters long, both the first one and the renewed one
  // below.
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(deliver(R"({"aps":{"alert":"secret-body-text"},"deliveryId":"secret-delivery"})"), std::nullopt);
  posted(1);

  // A restart: new objects over the same keyring.
  start();
  EXPECT_EQ(registerDevice(), token);

  push->unregisterForRemoteNotifications();
  // After unregistering, the next start must register afresh and get a different token.
  start();
  const std::string renewed = registerDevice();
  EXPECT_EQ(renewed.size(), 32u);
  EXPECT_NE(renewed, token);

  // The hex form is checked as well, so neither spelling of the token may appear in any log.
  const std::string hex = PushCoordinator::hexToken(token);
  EXPECT_EQ(test::logsMentioning(hex), std::vector<std::string>{});
  EXPECT_EQ(test::logsMentioning(token), std::vector<std::string>{});
  // The "secret-" prefix covers both the alert body and the deliveryId of the earlier delivery.
  EXPECT_EQ(test::logsMentioning("secret-"), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvo
