#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/calls/halvo_incoming_calls.h"
#include "base/manual_executor.h"
#include "calls_fakes.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "shared/halvo_origins.h"
#include "support/fake_session_page.h"

namespace halvo::test {

using json = nlohmann::json;

inline const HalvoIdentity kUser{"user-1", "workspace-1"};
// The web origin of these tests, given as the deployment's override.
inline const std::string kOrigin = "https://chat.example";
inline const std::string kPageUrl = kOrigin + "/channels/general";

// A poller on the manual executor, with a page that answers the bootstrap script from
// `answerNext` (or holds the call while it is empty), and a record of what reached the panel.
class IncomingCallsTest : public ::testing::Test {
 public:
  using Outcome = FakeSessionPage::Outcome;

  void SetUp() override {
    auto environment = std::make_shared<MapEnvironment>();
    environment->set("HALVO_ORIGIN", kOrigin);
    HalvoOrigins::configure(environment, Bundle::load("/nonexistent-bundle"));
    makePoller();
  }

  // Later tests in this process start from a plain configuration, not from this one.
  void TearDown() override {
    HalvoOrigins::configure(std::make_shared<MapEnvironment>(), Bundle::load("/nonexistent-bundle"));
  }

  // A new poller with a new page, signed in, as at the start of a test.
  void makePoller() {
    signedIn = kUser;
    page = std::make_shared<FakeSessionPage>(kPageUrl);
    answerNext.reset();
    activity = std::make_shared<test::RecordingActivity>();
    panel.clear();
    page->responder = [this](const FakeSessionPage::Call&) -> std::optional<Outcome> {
      if (!answerNext) return std::nullopt;
      return *answerNext;
    };
    calls = HalvoIncomingCalls::make(
        executor, [this]() { return signedIn; }, [this]() -> std::shared_ptr<SessionPage> { return page; },
        [this](const HalvoIncomingCall& call) { panel.push_back("show " + call.roomId + " " + call.callerName); },
        [this]() { panel.push_back("hide"); }, {activity, pictures});
  }

  double now() const { return executor.clock().nowMilliseconds(); }

  // A call as the page lists it, ringing for a second already.
  json aCall(const std::string& room = "room-1") const {
    const double startedAt = now() - 1'000;
    return json{{"roomId", room},
                {"channelId", "channel-" + room},
                {"callerName", "Ada Byron"},
                {"startedAt", startedAt},
                {"expiresAt", startedAt + 60'000},
                {"callerAvatarPath", "/api/halvo/members/member-1/avatar?v=3"}};
  }

  static Outcome answer(json list) {
    return Outcome::value(json{{"account", kUser.toJson()}, {"calls", std::move(list)}});
  }

  // Polls once and lets the script's answer land.
  void pollNow() {
    calls->poll();
    executor.runUntilIdle();
  }

  // Adopts the user with an empty answer, then forgets what the panel heard so far.
  void adopt() {
    answerNext = answer(json::array());
    pollNow();
    panel.clear();
  }

  std::size_t scriptsRun() const { return page->calls.size(); }

  ManualExecutor executor;
  std::optional<HalvoIdentity> signedIn;
  std::shared_ptr<FakeSessionPage> page;
  std::optional<Outcome> answerNext;
  std::shared_ptr<test::RecordingActivity> activity;
  std::shared_ptr<test::FakePictureDecoder> pictures = std::make_shared<test::FakePictureDecoder>();
  std::vector<std::string> panel;
  std::shared_ptr<HalvoIncomingCalls> calls;
};

}  // namespace halvo::test
