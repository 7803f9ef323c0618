/*
 * Exercises how PushCoordinator presents notifications and turns taps into opened targets, using
 * the fixture's fake wire, logger and executor. SetUp makes the coordinator and swaps its
 * openTarget, onRemoteArrival and isShowingHalvo closures for ones that write the fixture's opened
 * list, arrivals counter and showing flag, so each test checks those fields after running a task.
 * Remote taps carry a delivery id that is resolved by a POST to the server. Recent, resolving and
 * pending sets guard against repeats, wrong accounts, expiry and sign-out. Local taps carry their
 * target in the user info and never reach the server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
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

using Opened = std::pair<std::string, std::string>;

// After signIn, deliveries for this identity are accepted, while those for user-2 or workspace-2
// are refused both on the tap and in the server's answer.
const HalvoIdentity kAccount{"user-1", "workspace-1"};
// Seven days in milliseconds (7 × 24 × 3600 × 1000), the same unit as expiry offsets such as now()
// + 60'000. A delivery may expire at most this far ahead.
constexpr double kWeek = 604'800'000;

class PresentationTest : public test::PushCoordinatorFixture {
 protected:
  // The closures are assigned after makeCoordinator because they need the coordinator to exist.
  // They capture this and write the fixture's fields, and a test may still null or replace them
  // before calling in.
  void SetUp() override {
    makeCoordinator();
    push->openTarget = [this](const std::string& kind, const std::string& id) { opened.emplace_back(kind, id); };
    push->onRemoteArrival = [this]() { ++arrivals; };
    push->isShowingHalvo = [this]() { return showing; };
  }

  // A remote notification's user info for a delivery.
  json delivery(const Uuid& id, double expiresAt, const HalvoIdentity& account = kAccount) const {
    // Builds the payload resolveDelivery reads: deliveryId as an upper-case UUID string, account
    // as the identity's JSON, and expiresAt as a time in milliseconds.
    return json{{"aps", {{"alert", {{"title", "New message"}, {"body", "Hi"}}}}},
                {"deliveryId", id.upperString()},
                {"account", account.toJson()},
                {"expiresAt", expiresAt}};
  }
  // Expires one minute ahead (60'000 ms), well inside the accepted window.
  json delivery(const Uuid& id) const { return delivery(id, now() + 60'000); }

  // Every call gets a fresh random identifier, so each builds a distinct request. Origin chooses
  // the remote or local path in willPresent and didReceive.
  static Notification notification(NotificationOrigin origin, json userInfo = json::object()) {
    Notification shown;
    shown.request.identifier = Uuid::random().upperString();
    shown.request.origin = origin;
    shown.request.content.title = "A title";
    shown.request.content.userInfo = std::move(userInfo);
    return shown;
  }

  // The server's answer to a resolve: the account the delivery belongs to, plus the target kind
  // and id that openTarget should receive.
  static std::string resolved(const std::string& kind, const std::string& id,
                              const HalvoIdentity& account = kAccount) {
    return json{{"account", account.toJson()}, {"target", {{"kind", kind}, {"id", id}}}}.dump();
  }

  static std::string resolveUrl(const Uuid& id) {
    // The endpoint carries the id in lower case while the payload carries it in upper case, so
    // matching this URL also shows the id is reformatted.
    return "https://app.halvo.example/api/halvo/native/v1/deliveries/" + id.lowerString() + "/resolve";
  }

  // resolveDelivery succeeds even when it opens nothing or sends nothing. Tests therefore judge
  // the result from opened, the wire and the coordinator's sets.
  void resolve(const json& userInfo) {
    auto outcome = test::runTask(executor, push->resolveDelivery(userInfo));
    EXPECT_TRUE(outcome.succeeded());
  }

  // Lists URLs in the order the fake wire received them, which lets a drain be checked for queue
  // order.
  std::vector<std::string> requestedUrls() const {
    std::vector<std::string> urls;
    for (const auto& request : wire->requests()) urls.push_back(request.url);
    return urls;
  }

  // Returned by the isShowingHalvo closure. Cases change it before calling willPresent.
  bool showing = false;
  // Counts onRemoteArrival calls.
  int arrivals = 0;
  // Every (kind, id) passed to openTarget, in call order.
  std::vector<Opened> opened;
};

// One fixture serves every case, so arrivals, the log and showing are reset at the top of each
// pass. Remote notifications count one arrival and log one standard line with visibility and the
// banner choice, but no payload. Local ones neither count nor log, and their options are the same
// whether or not anything is showing.
TEST_F(PresentationTest, RemoteNotificationsStayQuietWhileHalvoShowsAndLocalOnesNeverDo) {
  const struct {
    const char* name;
    NotificationOrigin origin;
    bool showing;
    PresentationOptions options;
    int arrivals;
    const char* logged;
  } cases[] = {
      {"remote, Halvo showing", NotificationOrigin::remote, true, 0, 1,
       "Remote presentation callback: visible Halvo true, banner requested false. Payload omitted."},
      {"remote, Halvo not showing", NotificationOrigin::remote, false, 19, 1,
       "Remote presentation callback: visible Halvo false, banner requested true. Payload omitted."},
      {"local, Halvo showing", NotificationOrigin::local, true, 18, 0, nullptr},
      {"local, Halvo not showing", NotificationOrigin::local, false, 18, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arrivals = 0;
    log->entries.clear();
    showing = c.showing;

    // A real delivery payload is attached, so the exact log text proves the payload is left out of
    // the line.
    auto outcome = test::runTask(executor, push->willPresent(notification(c.origin, delivery(Uuid::random()))));

    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.get(), c.options);
    EXPECT_EQ(arrivals, c.arrivals);
    if (c.logged) {
      EXPECT_EQ(log->entries, (std::vector<RecordingLogger::Entry>{{LogLevel::standard, c.logged}}));
    } else {
      EXPECT_TRUE(log->entries.empty());
    }
  }
}

// With both closures null, no arrival is reported and a remote notification is treated as not
// showing, so it gets badge, sound and banner.
TEST_F(PresentationTest, WithoutTheCompositionRootsClosuresARemoteNotificationIsShown) {
  push->onRemoteArrival = nullptr;
  push->isShowingHalvo = nullptr;
  auto outcome = test::runTask(executor, push->willPresent(notification(NotificationOrigin::remote)));
  ASSERT_TRUE(outcome.succeeded());
  EXPECT_EQ(outcome.get(), presentation::badge | presentation::sound | presentation::banner);
}

// A successful resolve moves the id into recentDeliveries and out of resolvingDeliveries. Tapping
// the same delivery again then sends no request and opens nothing more.
TEST_F(PresentationTest, ATapOnARemoteNotificationIsResolvedOnceAndOpensTheServersTarget) {
  signIn();
  const Uuid id = Uuid::random();
  wire->enqueue(Answer::json(200, resolved("message", "m-42")));

  // Default action and no activation token.
  NotificationResponse response{notification(NotificationOrigin::remote, delivery(id)), "default", std::nullopt};
  auto outcome = test::runTask(executor, push->didReceive(response));
  ASSERT_TRUE(outcome.succeeded());

  ASSERT_EQ(wire->requests().size(), 1u);
  const HttpRequest& request = wire->requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, resolveUrl(id));
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(opened, (std::vector<Opened>{{"message", "m-42"}}));
  EXPECT_EQ(push->recentDeliveries(), (std::set<Uuid>{id}));
  EXPECT_TRUE(push->resolvingDeliveries().empty());
  // Neither spelling of the delivery id may reach the log.
  EXPECT_FALSE(log->mentions(id.upperString()));
  EXPECT_FALSE(log->mentions(id.lowerString()));

  // The same delivery tapped again has been opened already.
  resolve(delivery(id));
  EXPECT_EQ(wire->requests().size(), 1u);
  EXPECT_EQ(opened.size(), 1u);
}

// Even while signed in, refused taps send nothing, open nothing and are not queued. The expiry
// window is exclusive at now (now and now − 1 are refused) and inclusive at now + kWeek (checked
// at the end), while one millisecond past that is refused.
TEST_F(PresentationTest, TapsThatCannotBeThisAccountsOpenNothingAndCallNoServer) {
  signIn();
  const Uuid id = Uuid::random();
  const double at = now();
  const struct {
    const char* name;
    json userInfo;
  } cases[] = {
      {"another user", delivery(id, at + 60'000, {"user-2", "workspace-1"})},
      {"another workspace", delivery(id, at + 60'000, {"user-1", "workspace-2"})},
      {"expired", delivery(id, at - 1)},
      {"expiring now", delivery(id, at)},
      {"expiring more than a week ahead", delivery(id, at + kWeek + 1)},
      {"no delivery", json{{"aps", {{"alert", "Hi"}}}}},
      {"a delivery that is not a UUID",
       json{{"deliveryId", "42"}, {"account", kAccount.toJson()}, {"expiresAt", at + 1}}},
      {"not an object", json::array({1, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolve(c.userInfo);
    EXPECT_TRUE(wire->requests().empty());
    EXPECT_TRUE(opened.empty());
    // Refused taps are not kept for a later drain either.
    EXPECT_TRUE(push->pendingDeliveries().empty());
  }

  // The window's far edge is still inside it.
  wire->enqueue(Answer::json(200, resolved("event", "e-1")));
  // Exactly now + kWeek is accepted. The loop above left opened empty, so this is its only entry.
  resolve(delivery(id, at + kWeek));
  EXPECT_EQ(opened, (std::vector<Opened>{{"event", "e-1"}}));
}

// An invalid answer opens nothing, and its id is left out of both recent and resolving, so a later
// tap asks again. A bad account, kind or id leaves the status connected, while a missing or
// wrongly typed target, a body that isn't JSON, or a server error each set their own error text.
TEST_F(PresentationTest, AnAnswerThatIsNotValidOpensNothingAndIsTriedAgainLater) {
  signIn();
  // An id of 2049 characters must be refused as too long.
  const std::string tooLong(2049, 'x');
  const struct {
    const char* name;
    Answer answer;
    std::string status;
  } cases[] = {
      {"another account", Answer::json(200, resolved("message", "m-1", {"user-2", "workspace-1"})),
       "Device connected."},
      {"an unknown kind", Answer::json(200, resolved("channel", "c-1")), "Device connected."},
      {"an empty id", Answer::json(200, resolved("call", "")), "Device connected."},
      {"an id too long", Answer::json(200, resolved("call", tooLong)), "Device connected."},
      {"no target", Answer::json(200, json{{"account", kAccount.toJson()}}.dump()),
       "Halvo returned an invalid device response."},
      {"a target of the wrong type", Answer::json(200, json{{"account", kAccount.toJson()}, {"target", "m-1"}}.dump()),
       "Halvo returned an invalid device response."},
      {"not JSON", Answer::text(200, "<html>", "application/json"), "Halvo returned an invalid device response."},
      {"a server error", Answer::json(500, "{}"), "Halvo could not complete this request (500)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset to connected, so any change comes from this case alone.
    api->connectionStatus = std::string(NativeAPI::kConnectedStatus);
    const Uuid id = Uuid::random();
    wire->enqueue(c.answer);
    resolve(delivery(id));

    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(push->recentDeliveries().empty());
    EXPECT_TRUE(push->resolvingDeliveries().empty());
    EXPECT_EQ(api->connectionStatus.get(), c.status);

    // Not remembered: a later tap asks again.
    const std::size_t sent = wire->requests().size();
    wire->enqueue(Answer::json(200, resolved("message", "m-9")));
    resolve(delivery(id));
    EXPECT_EQ(wire->requests().size(), sent + 1);
    EXPECT_EQ(opened, (std::vector<Opened>{{"message", "m-9"}}));
    opened.clear();
    // Revoking and signing in again empties recentDeliveries. The next case's check that recent is
    // empty relies on that, because this retry did add its id.
    push->revoke();
    signIn();
  }
}

// The answer is delayed one second, so the second tap arrives while the first is still waiting.
// The second finishes at once without a request, and the id stays in resolvingDeliveries until the
// delayed answer lands and is opened once.
TEST_F(PresentationTest, TwoQuickTapsOnOneDeliveryMakeOneRequest) {
  signIn();
  const Uuid id = Uuid::random();
  wire->enqueue(Answer::json(200, resolved("message", "m-1")).delay(1s));
  auto first = test::start(executor, push->resolveDelivery(delivery(id)));
  auto second = test::start(executor, push->resolveDelivery(delivery(id)));
  executor.runUntilIdle();
  EXPECT_TRUE(second.finished());
  EXPECT_EQ(push->resolvingDeliveries(), (std::set<Uuid>{id}));

  executor.advance(1s);
  EXPECT_TRUE(first.finished());
  EXPECT_EQ(wire->requests().size(), 1u);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(push->resolvingDeliveries().empty());
}

// Once 128 resolved ids fill recentDeliveries, the 129th would pass the bound. The set is then
// restarted holding only that id, and its target is still opened.
TEST_F(PresentationTest, TheRecentSetStartsAgainFromTheDeliveryThatWouldPassItsBound) {
  signIn();
  std::vector<Uuid> ids;
  // 129 ids: 128 to fill the set and one more to overflow it.
  for (int i = 0; i < 129; ++i) ids.push_back(Uuid::random());
  for (int i = 0; i < 128; ++i) {
    wire->enqueue(Answer::json(200, resolved("message", "m")));
    resolve(delivery(ids[static_cast<std::size_t>(i)]));
  }
  EXPECT_EQ(push->recentDeliveries().size(), 128u);

  wire->enqueue(Answer::json(200, resolved("message", "m")));
  resolve(delivery(ids[128]));
  EXPECT_EQ(push->recentDeliveries(), (std::set<Uuid>{ids[128]}));
  EXPECT_EQ(opened.size(), 129u);
}

// The session is reset while the delayed answer is still outstanding. Whether that answer succeeds
// or is a 500, the tap finishes, nothing opens, nothing is remembered and the connection status
// keeps the value it had right after the reset.
TEST_F(PresentationTest, ASignOutWhileResolvingOpensNothingAndLeavesTheStatusAlone) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the request fails" : "the request succeeds");
    signIn();
    wire->enqueue(fails ? Answer::json(500, "{}").delay(1s) : Answer::json(200, resolved("message", "m")).delay(1s));
    auto tap = test::start(executor, push->resolveDelivery(delivery(Uuid::random())));
    executor.runUntilIdle();

    api->resetSession();
    // Read after the reset, so only a change caused by the late answer would show up.
    const std::string status = api->connectionStatus.get();
    executor.advance(1s);

    EXPECT_TRUE(tap.finished());
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(push->recentDeliveries().empty());
    EXPECT_EQ(api->connectionStatus.get(), status);
  }
}

// Signed out, taps are queued instead of sent. An expired tap is dropped at once, a repeated id is
// queued once, and the account is compared only when the queue drains. The queue holds at most 16
// and refuses newcomers instead of evicting the oldest.
TEST_F(PresentationTest, TapsWhileSignedOutWaitForTheNextSignInAndAreResolvedInOrder) {
  const double at = now();
  std::vector<Uuid> ids;
  for (int i = 0; i < 17; ++i) ids.push_back(Uuid::random());

  resolve(delivery(ids[0], at));                                      // expired: never queued
  resolve(delivery(ids[1], at + 60'000));                             // queued
  resolve(delivery(ids[1], at + 60'000));                             // queued once
  resolve(delivery(ids[2], at + 60'000, {"user-2", "workspace-1"}));  // another account: compared later
  for (std::size_t i = 3; i < 17; ++i) resolve(delivery(ids[i], at + 60'000));
  // ids[1] through ids[16], which includes ids[2] for the other account.
  ASSERT_EQ(push->pendingDeliveries().size(), 16u);

  // The 17th is dropped.
  resolve(delivery(Uuid::random(), at + 60'000));
  EXPECT_EQ(push->pendingDeliveries().size(), 16u);
  // The front and back are unchanged, so the 17th tap was refused rather than rotated in.
  EXPECT_EQ(push->pendingDeliveries().front().deliveryId, ids[1]);
  EXPECT_EQ(push->pendingDeliveries().back().deliveryId, ids[16]);
  EXPECT_TRUE(wire->requests().empty());

  // Nobody was ever signed in, so a sign-out clean-up keeps them.
  push->revoke();
  // revoke keeps the queue here because no account was ever observed.
  EXPECT_EQ(push->pendingDeliveries().size(), 16u);

  signIn();
  std::vector<std::string> expected;
  for (std::size_t i = 1; i < 17; ++i) {
    // ids[2] belongs to another account, so the drain drops it without a request, leaving 15.
    if (i == 2) continue;
    expected.push_back(resolveUrl(ids[i]));
    // Each answer is bound to its own URL, so ids[i] is answered with m-i and the first and last
    // opened targets show the order.
    wire->enqueue(Answer::json(200, resolved("message", "m-" + std::to_string(i))).forUrl(resolveUrl(ids[i])));
  }
  auto outcome = test::runTask(executor, push->resolvePendingDeliveries());
  ASSERT_TRUE(outcome.succeeded());

  EXPECT_EQ(requestedUrls(), expected);
  ASSERT_EQ(opened.size(), 15u);
  EXPECT_EQ(opened.front(), (Opened{"message", "m-1"}));
  EXPECT_EQ(opened.back(), (Opened{"message", "m-16"}));
  EXPECT_TRUE(push->pendingDeliveries().empty());
}

// observe sets an observed account with no session. The queued tap waits under that account, so
// the sign-out clean-up empties the queue, unlike the previous test where nothing was observed.
TEST_F(PresentationTest, QueuedTapsGoWhenTheAccountTheyWaitedUnderSignsOut) {
  // The web application has reported its sign-in, but no session is linked yet.
  api->observe(kAccount);
  resolve(delivery(Uuid::random()));
  ASSERT_EQ(push->pendingDeliveries().size(), 1u);

  // The sign-out clean-up runs while that account is still the observed one.
  api->resetSession();
  EXPECT_TRUE(push->pendingDeliveries().empty());
}

// Draining while signed out sends nothing and queues every tap again, in the same order.
TEST_F(PresentationTest, ADrainWhileSignedOutQueuesTheTapsAgain) {
  resolve(delivery(Uuid::random()));
  resolve(delivery(Uuid::random()));
  const std::vector<NativeDelivery> queued = push->pendingDeliveries();

  auto outcome = test::runTask(executor, push->resolvePendingDeliveries());
  ASSERT_TRUE(outcome.succeeded());
  EXPECT_EQ(push->pendingDeliveries(), queued);
  EXPECT_TRUE(wire->requests().empty());
}

// A local alert opens its target only when accountId and workspaceId both match the signed-in
// account as strings and kind and id are valid. No local tap calls the server, and after sign-out
// even a matching user info opens nothing.
TEST_F(PresentationTest, ATapOnALocalAlertOpensItsTargetOnlyForTheAccountItWasPostedFor) {
  signIn();
  const json own{{"kind", "message"}, {"id", "m-1"}, {"accountId", "user-1"}, {"workspaceId", "workspace-1"}};
  // with and without each derive a one-field variant of own, so each refused case breaks exactly
  // one rule.
  const auto with = [&own](const char* key, json value) {
    json changed = own;
    changed[key] = std::move(value);
    return changed;
  };
  const auto without = [&own](const char* key) {
    json changed = own;
    changed.erase(key);
    return changed;
  };
  const struct {
    const char* name;
    json userInfo;
    bool opens;
  } cases[] = {
      {"its own account", own, true},
      {"another user", with("accountId", "user-2"), false},
      {"another workspace", with("workspaceId", "workspace-2"), false},
      {"no workspace", without("workspaceId"), false},
      {"an account that is not a string", with("accountId", 1), false},
      {"an unknown kind", with("kind", "channel"), false},
      {"an id too long", with("id", std::string(2049, 'x')), false},
      {"no target", without("kind"), false},
      {"no user info (the test notification)", json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opened.clear();
    NotificationResponse response{notification(NotificationOrigin::local, c.userInfo), "default", std::nullopt};
    auto outcome = test::runTask(executor, push->didReceive(response));
    ASSERT_TRUE(outcome.succeeded());
    const std::vector<Opened> expected = c.opens ? std::vector<Opened>{{"message", "m-1"}} : std::vector<Opened>{};
    EXPECT_EQ(opened, expected);
  }
  EXPECT_TRUE(wire->requests().empty());

  // Signed out, nothing is opened.
  api->resetSession();
  opened.clear();
  push->openLocalTarget(own);
  EXPECT_TRUE(opened.empty());
}

// The activation token goes to onActivationToken before openTarget runs, so the window is raised
// with it before it is asked to open anything. Both closures append to one shared list, which
// records that order.
TEST_F(PresentationTest, TheActivationTokenOfATapGoesToTheWindowRaiseFirst) {
  signIn();
  std::vector<std::string> events;
  push->onActivationToken = [&events](const std::string& token) { events.push_back("token " + token); };
  push->openTarget = [&events](const std::string& kind, const std::string& id) {
    events.push_back("open " + kind + " " + id);
  };
  const json userInfo{{"kind", "call"}, {"id", "c-1"}, {"accountId", "user-1"}, {"workspaceId", "workspace-1"}};
  NotificationResponse response{notification(NotificationOrigin::local, userInfo), "default", "token-1"};
  auto outcome = test::runTask(executor, push->didReceive(response));
  ASSERT_TRUE(outcome.succeeded());
  EXPECT_EQ(events, (std::vector<std::string>{"token token-1", "open call c-1"}));
}

}  // namespace
}  // namespace halvo
