#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/presence/halvo_presence_publisher.h"
#include "base/manual_executor.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "shared/halvo_identity.h"
#include "shared/halvo_origins.h"
#include "support/fake_session_page.h"

namespace halvo::test {

// One page function the publisher ran, as the presence endpoint would read it.
struct PresenceCall {
  HalvoIdentity identity;
  std::string clientId;
  bool active = false;
  bool leave = false;

  static PresenceCall from(const FakeSessionPage::Call& call) {
    const nlohmann::json& arguments = call.arguments;
    return PresenceCall{HalvoIdentity::fromJson(arguments.at("identity")), arguments.at("clientId").get<std::string>(),
                        arguments.at("active").get<bool>(), arguments.at("leave").get<bool>()};
  }
};

inline bool isLowerCaseUuid(const std::string& text) {
  static const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(text, pattern);
}

// A publisher on the manual executor whose page is the main web view of the development origin.
// Leaves are answered at once; reports stay pending until the test answers them, unless
// `answerReports` says how.
class PresenceFixture : public ::testing::Test {
 protected:
  using Activity = HalvoPresencePublisher::Activity;
  using Outcome = FakeSessionPage::Outcome;

  static inline const std::string kOrigin = HALVO_DEVELOPMENT_ORIGIN;
  static inline const HalvoIdentity kAlice{"user-a", "workspace-1"};
  static inline const HalvoIdentity kBob{"user-b", "workspace-1"};

  PresenceFixture() {
    // No "HALVO_ORIGIN" and no bundle: the current origin is the development web origin.
    HalvoOrigins::configure(std::make_shared<MapEnvironment>(), Bundle::load("/nonexistent-bundle"));
    page->setUrl(kOrigin + "/messages");
    page->responder = [this](const FakeSessionPage::Call& call) -> std::optional<Outcome> {
      if (call.arguments.value("leave", false)) return Outcome::value({{"ok", true}});
      return answerReports;
    };
  }

  // A report still pending holds its task, and the task holds the page: drop them both.
  ~PresenceFixture() override {
    page->abandonPending();
    executor.runUntilIdle();
  }

  std::shared_ptr<HalvoPresencePublisher> makePublisher() {
    return HalvoPresencePublisher::make(
        executor, [this]() { return signedIn; }, [this]() { return pageShown; });
  }

  // Every page function run so far, in order.
  std::vector<PresenceCall> calls() const {
    std::vector<PresenceCall> all;
    for (const auto& call : page->calls) all.push_back(PresenceCall::from(call));
    return all;
  }
  std::vector<PresenceCall> reports() const { return select(false); }
  std::vector<PresenceCall> leaves() const { return select(true); }

  void answerReport(Outcome outcome) {
    page->answerPending(std::move(outcome));
    executor.runUntilIdle();
  }

  ManualExecutor executor;
  std::optional<HalvoIdentity> signedIn = kAlice;
  std::shared_ptr<FakeSessionPage> page = std::make_shared<FakeSessionPage>();
  std::shared_ptr<SessionPage> pageShown = page;
  // How reports are answered when they are run; none leaves them pending.
  std::optional<Outcome> answerReports;

 private:
  std::vector<PresenceCall> select(bool leave) const {
    std::vector<PresenceCall> chosen;
    for (const auto& call : calls()) {
      if (call.leave == leave) chosen.push_back(call);
    }
    return chosen;
  }
};

}  // namespace halvo::test
