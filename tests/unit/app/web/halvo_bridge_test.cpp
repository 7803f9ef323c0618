/*
 * Tests HalvoBridge, which parses JSON messages posted by a page and routes them by their "kind"
 * to the launcher badge, local alerts, a notification-policy callback, a bring-forward hook, or
 * the model's unread count. Every message goes through handle together with the fixture's model.
 * The bridge acts only when the environment switch is on and the message comes from the main frame
 * of a page on a trusted origin. The bridge remembers the last badge count it sent so that repeats
 * are skipped, and clearBadge resets that memory.
 */
#include "app/web/halvo_bridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/environment.h"
#include "shared/halvo_origins.h"

namespace halvo {
namespace {

using nlohmann::json;

// The current web origin is the development origin, https://dev.halvo.example.
constexpr const char* kApp = "https://dev.halvo.example/app";

// Records every count the bridge shows, so tests can check which updates were sent and which were
// skipped.
struct RecordingBadge final : LauncherBadge {
  void show(int count) override { shown.push_back(count); }
  std::vector<int> shown;
};

// One local alert as received by postLocalAlert; target stays nullopt when the message carries
// none or it is refused.
struct Alert {
  std::string title;
  std::string body;
  std::optional<NativeOpenTarget> target;
};

class HalvoBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { configure({}); }

  void configure(std::map<std::string, std::string, std::less<>> variables) {
    HalvoOrigins::configure(std::make_shared<MapEnvironment>(std::move(variables)), Bundle::load("/nonexistent-bundle"));
  }

  // The message is marked as coming from the main frame of kApp, so it passes the origin checks
  // while the switch is on.
  static PageMessage fromApp(const json& body) { return PageMessage{body.dump(), true, Url::parse(kApp)}; }

  void send(const PageMessage& message) { bridge.handle(message, model); }
  void send(json body) { send(fromApp(std::move(body))); }

  std::shared_ptr<RecordingBadge> badge = std::make_shared<RecordingBadge>();
  std::vector<Alert> alerts;
  int policyChanges = 0;
  int forwards = 0;
  HalvoWebModel model;
  // bringWindowForward is not among the collaborators; tests assign it on the bridge afterwards.
  HalvoBridge bridge{HalvoBridge::Collaborators{
      .badge = badge,
      .postLocalAlert =
          [this](std::string title, std::string body, std::optional<NativeOpenTarget> target) {
            alerts.push_back(Alert{std::move(title), std::move(body), std::move(target)});
          },
      .notificationPolicyDidChange = [this]() { ++policyChanges; },
  }};
};

// Only the exact text "0" turns integration off. Unset, empty, " 0" and "00" all leave it on.
TEST_F(HalvoBridgeTest, TheSwitchIsOffOnlyForExactlyZero) {
  struct Case {
    std::optional<const char*> value;
    bool enabled;
  };
  const Case cases[] = {{std::nullopt, true}, {"", true}, {"1", true}, {"0", false}, {" 0", true}, {"00", true}};
  for (const Case& c : cases) {
    MapEnvironment environment;
    if (c.value) environment.set("HALVO_NATIVE_BRIDGE", *c.value);
    EXPECT_EQ(HalvoBridge::isEnabled(environment), c.enabled) << c.value.value_or("(unset)");
  }
  // Read afresh at every call.
  configure({{"HALVO_NATIVE_BRIDGE", "0"}});
  EXPECT_FALSE(HalvoBridge::isEnabled());
  configure({});
  EXPECT_TRUE(HalvoBridge::isEnabled());
}

// One message of each known kind plus one unknown kind, which reaches no collaborator.
TEST_F(HalvoBridgeTest, EachKindReachesItsCollaborator) {
  bridge.bringWindowForward = [this]() { ++forwards; };
  send(json{{"kind", "policyChanged"}});
  send(json{{"kind", "focusHalvo"}});
  send(json{{"kind", "unread"}, {"count", 4}});
  send(json{{"kind", "notify"}, {"title", "Ana"}, {"body", "Lunch?"}});
  send(json{{"kind", "somethingElse"}});
  EXPECT_EQ(policyChanges, 1);
  EXPECT_EQ(forwards, 1);
  EXPECT_EQ(model.unreadCount(), 4);
  EXPECT_EQ(badge->shown, std::vector<int>{4});
  ASSERT_EQ(alerts.size(), 1U);
  EXPECT_EQ(alerts[0].title, "Ana");
  EXPECT_EQ(alerts[0].body, "Lunch?");
  EXPECT_EQ(alerts[0].target, std::nullopt);
}

// Only the main frame of a page whose origin is trusted is heard, and only with native
// integration on.
TEST_F(HalvoBridgeTest, MessagesFromAnywhereElseChangeNothing) {
  // Dropped for one of several reasons: not the main frame, no URL, an untrusted or near-miss
  // origin, a body that is not an object with a string kind, or text that is not valid JSON.
  const std::string notify = json{{"kind", "notify"}, {"title", "Ana"}}.dump();
  const PageMessage dropped[] = {
      PageMessage{notify, false, Url::parse(kApp)},
      PageMessage{notify, true, std::nullopt},
      PageMessage{notify, true, Url::parse("https://elsewhere.example/")},
      PageMessage{notify, true, Url::parse("https://dev.halvo.example:8443/")},
      PageMessage{notify, true, Url::parse("http://dev.halvo.example/")},
      PageMessage{notify, true, Url::parse("https://auth.halvo.example/staff-passkey")},
      PageMessage{notify, true, Url::parse("about:blank")},
      fromApp(json::array({"notify"})),
      fromApp(json{{"kind", 3}}),
      fromApp(json{{"title", "no kind"}}),
      fromApp(json("notify")),
      // Text that does not read as JSON.
      PageMessage{"{\"kind\": \"notify\"", true, Url::parse(kApp)},
      PageMessage{"", true, Url::parse(kApp)},
  };
  for (const PageMessage& message : dropped) send(message);
  EXPECT_TRUE(alerts.empty());

  // The same kind of message from the trusted main frame is heard, which shows the drops above
  // came from the message and not from the kind.
  send(json{{"kind", "notify"}, {"title", "heard"}});
  EXPECT_EQ(alerts.size(), 1U);
  // A subdomain of the web origin is trusted as well.
  send(PageMessage{notify, true, Url::parse("https://chat.DEV.halvo.example/x")});
  EXPECT_EQ(alerts.size(), 2U);

  // With the switch at "0", even well-formed messages from the application change nothing.
  configure({{"HALVO_NATIVE_BRIDGE", "0"}});
  send(json{{"kind", "notify"}, {"title", "off"}});
  send(json{{"kind", "unread"}, {"count", 3}});
  send(json{{"kind", "policyChanged"}});
  EXPECT_EQ(alerts.size(), 2U);
  EXPECT_TRUE(badge->shown.empty());
  EXPECT_EQ(policyChanges, 0);
}

TEST_F(HalvoBridgeTest, UnreadCountsAreHeldInRangeAndTheBadgeHearsOnlyChanges) {
  struct Case {
    json count;
    int stored;
  };
  // Integers are clamped to 0 through 99999, so 100000 is stored as 99999 and -5 as 0. A string, a
  // fraction, null or an array stores 0.
  const Case cases[] = {
      {3, 3},           {3, 3},        {100000, 99999}, {99999, 99999}, {0, 0},
      {-5, 0},          {7, 7},        {"7", 0},        {2.5, 0},       {nullptr, 0},
      {12, 12},         {json(), 0},   {json::array(), 0},
  };
  for (const Case& c : cases) {
    send(json{{"kind", "unread"}, {"count", c.count}});
    EXPECT_EQ(model.unreadCount(), c.stored) << c.count.dump();
  }
  // A message with no count also stores 0.
  send(json{{"kind", "unread"}});
  EXPECT_EQ(model.unreadCount(), 0);
  // 3, 99999, 0, 7, 0, 12, 0: one badge update per change and none for a repeat.
  EXPECT_EQ(badge->shown, (std::vector<int>{3, 99999, 0, 7, 0, 12, 0}));
}

// A sign-out clears the previous account's count from the icon; the next account's count is
// sent even when it equals the count the icon showed before.
TEST_F(HalvoBridgeTest, ClearingTheBadgeSendsNoCountAndForgetsTheLastOne) {
  // Nothing shows yet: a clearing (the first identity at start) sends nothing.
  bridge.clearBadge();
  // The first clearBadge sends nothing. The next one sends 0 after 5, and afterwards 5 is sent
  // again despite being the count before. The back-to-back clears add just one 0, and a later
  // count of 0 adds none.
  send(json{{"kind", "unread"}, {"count", 5}});
  bridge.clearBadge();
  send(json{{"kind", "unread"}, {"count", 5}});
  bridge.clearBadge();
  bridge.clearBadge();
  send(json{{"kind", "unread"}, {"count", 0}});
  EXPECT_EQ(badge->shown, (std::vector<int>{5, 0, 5, 0}));
}

// Title and body fall back to "Halvo" and "" when missing or not strings, and are cut to 120 and
// 240 characters. A target is kept only for the message and call kinds with a string id of 1 to
// 2048 characters.
TEST_F(HalvoBridgeTest, NotifyTextsAreCutAndTargetsChecked) {
  const std::string longId(2049, 'a');
  const std::string fullId(2048, 'a');
  struct Case {
    json message;
    std::string title;
    std::string body;
    std::optional<NativeOpenTarget> target;
  };
  const Case cases[] = {
      {json{{"kind", "notify"}}, "Halvo", "", std::nullopt},
      {json{{"kind", "notify"}, {"title", 5}, {"body", false}}, "Halvo", "", std::nullopt},
      {json{{"kind", "notify"}, {"title", std::string(200, 't')}, {"body", std::string(300, 'b')}},
       std::string(120, 't'), std::string(240, 'b'), std::nullopt},
      {json{{"kind", "notify"}, {"title", "T"}, {"target", {{"kind", "message"}, {"id", "m1"}}}}, "T", "",
       NativeOpenTarget{"message", "m1"}},
      {json{{"kind", "notify"}, {"title", "T"}, {"target", {{"kind", "call"}, {"id", fullId}}}}, "T", "",
       NativeOpenTarget{"call", fullId}},
      {json{{"kind", "notify"}, {"title", "T"}, {"target", {{"kind", "event"}, {"id", longId}}}}, "T", "",
       std::nullopt},
      {json{{"kind", "notify"}, {"title", "T"}, {"target", {{"kind", "profile"}, {"id", "p"}}}}, "T", "",
       std::nullopt},
      {json{{"kind", "notify"}, {"title", "T"}, {"target", {{"kind", "message"}, {"id", ""}}}}, "T", "",
       std::nullopt},
      {json{{"kind", "notify"}, {"title", "T"}, {"target", {{"kind", "message"}, {"id", 4}}}}, "T", "", std::nullopt},
      {json{{"kind", "notify"}, {"title", "T"}, {"target", "message:m1"}}, "T", "", std::nullopt},
  };
  for (const Case& c : cases) {
    alerts.clear();
    send(c.message);
    ASSERT_EQ(alerts.size(), 1U) << c.message.dump().substr(0, 120);
    EXPECT_EQ(alerts[0].title, c.title);
    EXPECT_EQ(alerts[0].body, c.body);
    EXPECT_EQ(alerts[0].target, c.target) << c.message.dump().substr(0, 120);
  }
}

// Checks only that the injected script posts through the halvoNative message handler and mentions
// __halvoUnread.
TEST_F(HalvoBridgeTest, TheScriptPostsToTheHandlerByName) {
  const std::string_view script = HalvoBridge::script();
  EXPECT_NE(script.find("window.webkit.messageHandlers.halvoNative.postMessage"), std::string_view::npos);
  EXPECT_NE(script.find("__halvoUnread"), std::string_view::npos);
}

}  // namespace
}  // namespace halvo
