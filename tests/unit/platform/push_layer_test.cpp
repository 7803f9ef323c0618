#include "platform/push_layer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/manual_executor.h"
#include "base/uuid.h"
#include "support/fake_child_process.h"
#include "support/fake_notification_center.h"
#include "support/memory_keychain.h"

namespace halvo {
namespace {

using nlohmann::json;
using test::FakeChildProcess;
using Refusal = PushLayer::Refusal;

class RecordingDelegate final : public RemoteNotificationsDelegate {
 public:
  void didRegisterForRemoteNotifications(std::string deviceToken) override { tokens.push_back(deviceToken); }
  void didFailToRegisterForRemoteNotifications(const PlatformError& error) override {
    failures.push_back(error.domain() + " " + std::to_string(error.code()));
  }
  void didReceiveRemoteNotification(const json& payload) override { payloads.push_back(payload); }

  std::vector<std::string> tokens;
  std::vector<std::string> failures;
  std::vector<json> payloads;
};

const KeychainQuery kTokenItem{KeychainSchema::native, "com.vantrel.Halvo.native", "push-token", ""};

class PushLayerTest : public ::testing::Test {
 protected:
  std::shared_ptr<PushLayer> makeLayer() {
    auto layer = PushLayer::make(executor, PushLayer::Collaborators{
                                               .keychain = keychain,
                                               .tokenItem = PushLayer::tokenItem("com.vantrel.Halvo.native"),
                                               .notifications = center,
                                               .serviceHost = host,
                                           });
    layer->setDelegate(delegate);
    return layer;
  }

  std::shared_ptr<PushLayer> registeredLayer() {
    auto layer = makeLayer();
    layer->registerForRemoteNotifications();
    executor.runUntilIdle();
    return layer;
  }

  ManualExecutor executor;
  std::shared_ptr<test::MemoryKeychain> keychain = std::make_shared<test::MemoryKeychain>();
  std::shared_ptr<test::FakeNotificationCenter> center = std::make_shared<test::FakeNotificationCenter>();
  std::shared_ptr<test::FakeProcessLauncher> launcher = std::make_shared<test::FakeProcessLauncher>();
  std::shared_ptr<NotificationServiceHost> host = std::make_shared<NotificationServiceHost>(
      executor, launcher, "/bundle/service", NotificationServiceHost::Timings{});
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(PushLayerTest, RegistrationReportsLaterAStoredTokenThatStaysUntilUnregistered) {
  EXPECT_EQ(PushLayer::tokenItem("com.vantrel.Halvo.native"), kTokenItem);
  auto layer = makeLayer();
  layer->registerForRemoteNotifications();
  // Reported as the platform would: later, not from inside the call.
  EXPECT_TRUE(delegate->tokens.empty());
  EXPECT_FALSE(layer->isRegistered());
  executor.runUntilIdle();

  ASSERT_EQ(delegate->tokens.size(), 1u);
  const std::string token = delegate->tokens[0];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(keychain->item(kTokenItem), token);
  EXPECT_TRUE(layer->isRegistered());

  // A relaunch finds the same token.
  layer.reset();
  auto relaunched = makeLayer();
  relaunched->registerForRemoteNotifications();
  executor.runUntilIdle();
  ASSERT_EQ(delegate->tokens.size(), 2u);
  EXPECT_EQ(delegate->tokens[1], token);

  // Unregistering forgets it; the next registration yields another.
  relaunched->unregisterForRemoteNotifications();
  EXPECT_FALSE(relaunched->isRegistered());
  EXPECT_EQ(keychain->item(kTokenItem), std::nullopt);
  relaunched->registerForRemoteNotifications();
  executor.runUntilIdle();
  ASSERT_EQ(delegate->tokens.size(), 3u);
  EXPECT_EQ(delegate->tokens[2].size(), 32u);
  EXPECT_NE(delegate->tokens[2], token);
  EXPECT_TRUE(delegate->failures.empty());
}

TEST_F(PushLayerTest, AnUnregistrationOverridesARegistrationStillUnderWay) {
  auto layer = makeLayer();
  layer->registerForRemoteNotifications();
  layer->unregisterForRemoteNotifications();
  executor.runUntilIdle();

  EXPECT_TRUE(delegate->tokens.empty());
  EXPECT_FALSE(layer->isRegistered());
  EXPECT_EQ(keychain->item(kTokenItem), std::nullopt);
}

TEST_F(PushLayerTest, ADamagedStoredTokenIsReplaced) {
  keychain->put(kTokenItem, "short");
  auto layer = registeredLayer();

  ASSERT_EQ(delegate->tokens.size(), 1u);
  EXPECT_EQ(delegate->tokens[0].size(), 32u);
  EXPECT_EQ(keychain->item(kTokenItem), delegate->tokens[0]);
}

TEST_F(PushLayerTest, AKeyringFailureIsAFailedRegistration) {
  using Op = test::MemoryKeychain::Operation;
  const struct {
    const char* name;
    Op op;
  } cases[] = {{"unreadable", Op::copyMatching}, {"unwritable", Op::add}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate->failures.clear();
    keychain->failNext(c.op, KeychainStatus::failure);
    auto layer = registeredLayer();

    EXPECT_TRUE(delegate->tokens.empty());
    EXPECT_EQ(delegate->failures, std::vector<std::string>{"com.vantrel.Halvo.Push 1"});
    EXPECT_FALSE(layer->isRegistered());
    EXPECT_EQ(layer->deliver(R"({"aps":{"alert":"Hi"}})"), Refusal::notRegistered);
  }
}

TEST_F(PushLayerTest, RefusedDeliveriesChangeNothing) {
  const std::string atLimit = [] {
    std::string text = R"({"aps":{"alert":"Hi"},"pad":")";
    text += std::string(PushLayer::kMaxPayloadBytes - text.size() - 2, 'x');
    return text + "\"}";
  }();
  ASSERT_EQ(atLimit.size(), PushLayer::kMaxPayloadBytes);
  const std::string overLimit = atLimit.substr(0, atLimit.size() - 2) + "x\"}";

  const struct {
    const char* name;
    std::string payload;
    bool registered;
    std::optional<Refusal> refusal;
  } cases[] = {
      {"not JSON", "{\"aps\":", true, Refusal::invalidPayload},
      {"an array", "[1,2]", true, Refusal::invalidPayload},
      {"a string", "\"aps\"", true, Refusal::invalidPayload},
      {"empty", "", true, Refusal::invalidPayload},
      {"one byte over the limit", overLimit, true, Refusal::invalidPayload},
      {"not registered", R"({"aps":{"alert":"Hi"}})", false, Refusal::notRegistered},
      {"not registered and not an object", "[]", false, Refusal::invalidPayload},
      {"at the limit", atLimit, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    center->added.clear();
    delegate->payloads.clear();
    auto layer = c.registered ? registeredLayer() : makeLayer();
    EXPECT_EQ(layer->deliver(c.payload), c.refusal);
    executor.runUntilIdle();
    EXPECT_EQ(center->added.size(), c.refusal ? 0u : 1u);
    EXPECT_EQ(delegate->payloads.size(), c.refusal ? 0u : 1u);
  }
}

TEST_F(PushLayerTest, APlainPayloadIsToldAndPresentedAsARemoteNotification) {
  auto layer = registeredLayer();
  const struct {
    const char* name;
    json payload;
    NotificationContent expected;
  } cases[] = {
      {"an alert dictionary with a sound",
       {{"aps", {{"alert", {{"title", "Ada"}, {"subtitle", "#general"}, {"body", "Lunch?"}}}, {"sound", "default"}}},
        {"deliveryId", "x"}},
       {"Ada", "#general", "Lunch?", json::object(), true, std::nullopt}},
      {"an alert string, silent",
       {{"aps", {{"alert", "Lunch?"}}}},
       {"", "", "Lunch?", json::object(), false, std::nullopt}},
      {"members of the wrong type are left out",
       {{"aps", {{"alert", {{"title", 7}, {"body", "Lunch?"}}}, {"sound", ""}}}},
       {"", "", "Lunch?", json::object(), false, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    center->added.clear();
    delegate->payloads.clear();
    EXPECT_EQ(layer->deliver(c.payload.dump()), std::nullopt);
    EXPECT_TRUE(center->added.empty());
    executor.runUntilIdle();

    EXPECT_EQ(delegate->payloads, std::vector<json>{c.payload});
    ASSERT_EQ(center->added.size(), 1u);
    const NotificationRequest& request = center->added[0];
    EXPECT_EQ(request.origin, NotificationOrigin::remote);
    EXPECT_TRUE(Uuid::parse(request.identifier));
    EXPECT_EQ(request.content.title, c.expected.title);
    EXPECT_EQ(request.content.subtitle, c.expected.subtitle);
    EXPECT_EQ(request.content.body, c.expected.body);
    EXPECT_EQ(request.content.userInfo, c.payload);
    EXPECT_EQ(request.content.sound, c.expected.sound);
    EXPECT_EQ(request.content.imagePath, std::nullopt);
  }
  EXPECT_TRUE(launcher->children.empty());
}

TEST_F(PushLayerTest, ASilentPayloadIsToldButNotPresented) {
  auto layer = registeredLayer();
  for (const json& payload : {json{{"aps", {{"content-available", 1}}}}, json{{"deliveryId", "x"}},
                              json{{"aps", {{"alert", ""}, {"mutable-content", 1}}}}}) {
    SCOPED_TRACE(payload.dump());
    EXPECT_EQ(layer->deliver(payload.dump()), std::nullopt);
  }
  executor.runUntilIdle();
  EXPECT_EQ(delegate->payloads.size(), 3u);
  EXPECT_TRUE(center->added.empty());
  EXPECT_TRUE(launcher->children.empty());
}

TEST_F(PushLayerTest, MutableContentIsPresentedAsTheServiceDeliversIt) {
  const json payload{{"aps", {{"alert", {{"title", "Halvo"}, {"body", "New message"}}}, {"mutable-content", 1}}},
                     {"deliveryId", "x"}};
  launcher->prepare = [](FakeChildProcess& child) {
    child.onLine = [](FakeChildProcess& self, const std::string& line) {
      json content = json::parse(line)["content"];
      content["title"] = "Ada Lovelace";
      content["body"] = "Lunch at noon?";
      content["attachments"] = json::array({json{{"identifier", "halvo-image"}, {"path", "relative.jpg"}},
                                            json{{"identifier", "halvo-image"},
                                                 {"path", "/run/previews/a.jpg"},
                                                 {"type", "public.jpeg"}}});
      self.emit(json{{"type", "deliver"}, {"id", self.requestId()}, {"content", content}}.dump() + "\n");
    };
  };
  auto layer = registeredLayer();
  EXPECT_EQ(layer->deliver(payload.dump()), std::nullopt);
  executor.runUntilIdle();

  ASSERT_EQ(launcher->children.size(), 1u);
  const json request = json::parse(launcher->children[0]->inputLines().at(0));
  EXPECT_EQ(request["content"], (json{{"title", "Halvo"},
                                      {"subtitle", ""},
                                      {"body", "New message"},
                                      {"userInfo", payload},
                                      {"attachments", json::array()}}));
  ASSERT_EQ(center->added.size(), 1u);
  const NotificationContent& content = center->added[0].content;
  EXPECT_EQ(content.title, "Ada Lovelace");
  EXPECT_EQ(content.body, "Lunch at noon?");
  EXPECT_EQ(content.userInfo, payload);
  EXPECT_EQ(content.imagePath, std::filesystem::path("/run/previews/a.jpg"));
  EXPECT_EQ(center->added[0].origin, NotificationOrigin::remote);
}

TEST_F(PushLayerTest, ContentTheServiceGotWrongGivesWayToTheOriginal) {
  const json payload{{"aps", {{"alert", {{"title", "Halvo"}, {"body", "New message"}}}, {"mutable-content", 1}}}};
  const json wrong[] = {
      {{"title", 7}, {"body", "x"}},
      {{"title", "x"}, {"userInfo", "not an object"}},
      {{"subtitle", nullptr}},
  };
  for (const json& delivered : wrong) {
    SCOPED_TRACE(delivered.dump());
    center->added.clear();
    launcher->prepare = [delivered](FakeChildProcess& child) {
      child.onLine = [delivered](FakeChildProcess& self, const std::string&) {
        self.emit(json{{"type", "deliver"}, {"id", self.requestId()}, {"content", delivered}}.dump() + "\n");
      };
    };
    auto layer = registeredLayer();
    layer->deliver(payload.dump());
    executor.runUntilIdle();

    ASSERT_EQ(center->added.size(), 1u);
    EXPECT_EQ(center->added[0].content.title, "Halvo");
    EXPECT_EQ(center->added[0].content.body, "New message");
    EXPECT_EQ(center->added[0].content.userInfo, payload);
  }
}

TEST_F(PushLayerTest, OnlyMutableContentOfOneGoesThroughTheService) {
  auto layer = registeredLayer();
  for (const json& flag : {json(0), json(true), json("1"), json(2)}) {
    SCOPED_TRACE(flag.dump());
    layer->deliver(json{{"aps", {{"alert", "Hi"}, {"mutable-content", flag}}}}.dump());
  }
  executor.runUntilIdle();
  EXPECT_TRUE(launcher->children.empty());
  EXPECT_EQ(center->added.size(), 4u);
}

TEST_F(PushLayerTest, ANotificationTheCentreRefusesIsDroppedQuietly) {
  center->addFailure = PlatformError(std::string(NotificationCenter::kErrorDomain), NotificationCenter::kNotAllowed,
                                     "Notifications are not allowed for this application.");
  auto layer = registeredLayer();
  EXPECT_EQ(layer->deliver(R"({"aps":{"alert":"Hi"}})"), std::nullopt);
  executor.runUntilIdle();
  EXPECT_EQ(center->added.size(), 1u);
  // The layer keeps taking deliveries.
  EXPECT_EQ(layer->deliver(R"({"aps":{"alert":"Again"}})"), std::nullopt);
  executor.runUntilIdle();
  EXPECT_EQ(center->added.size(), 2u);
}

// A clearing of every notification (a sign-out, another account signing in) withdraws a remote
// notification that arrived before it, wherever it is then: waiting for its turn on the loop, or
// in the notification service, whose rewritten content may be the previous account's message.
// One that arrives after the clearing is shown.
TEST_F(PushLayerTest, AClearingWithdrawsARemoteNotificationThatArrivedBeforeIt) {
  const json mutablePayload{
      {"aps", {{"alert", {{"title", "Halvo"}, {"body", "New message"}}}, {"mutable-content", 1}}}};
  const json plainPayload{{"aps", {{"alert", "Lunch?"}}}};
  enum class Clearing { beforeArrival, beforeItsTurn, whileRewritten };
  const struct {
    const char* name;
    json payload;
    Clearing clearing;
    bool shown;
  } cases[] = {
      {"cleared while the service rewrites it", mutablePayload, Clearing::whileRewritten, false},
      {"cleared before its turn came", plainPayload, Clearing::beforeItsTurn, false},
      {"cleared before its turn came, with mutable content", mutablePayload, Clearing::beforeItsTurn, false},
      {"cleared before it arrived", mutablePayload, Clearing::beforeArrival, true},
      {"plain, cleared before it arrived", plainPayload, Clearing::beforeArrival, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    center = std::make_shared<test::FakeNotificationCenter>();
    launcher = std::make_shared<test::FakeProcessLauncher>();
    host = std::make_shared<NotificationServiceHost>(executor, launcher, "/bundle/service",
                                                     NotificationServiceHost::Timings{});
    // The service holds its answer until the test gives it.
    launcher->prepare = [](FakeChildProcess& child) { child.onLine = [](FakeChildProcess&, const std::string&) {}; };
    auto layer = registeredLayer();

    if (c.clearing == Clearing::beforeArrival) center->removeAllDeliveredNotifications();
    EXPECT_EQ(layer->deliver(c.payload.dump()), std::nullopt);
    if (c.clearing == Clearing::beforeItsTurn) center->removeAllDeliveredNotifications();
    executor.runUntilIdle();
    if (c.clearing == Clearing::whileRewritten) {
      ASSERT_EQ(launcher->children.size(), 1u);
      center->removeAllDeliveredNotifications();
    }

    if (!launcher->children.empty()) {
      FakeChildProcess& service = *launcher->children[0];
      json content = json::parse(service.inputLines().at(0))["content"];
      content["title"] = "Ada Lovelace";
      content["body"] = "Lunch at noon?";
      service.emit(json{{"type", "deliver"}, {"id", service.requestId()}, {"content", content}}.dump() + "\n");
      executor.runUntilIdle();
    }

    EXPECT_EQ(delegate->payloads.back(), c.payload);
    EXPECT_EQ(center->added.size(), c.shown ? 1u : 0u);
  }
}

}  // namespace
}  // namespace halvo
