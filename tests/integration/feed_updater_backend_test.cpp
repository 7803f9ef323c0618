// The check-only update backend against the loopback stand-in as its feed, on the real libsoup
// transport. Each test runs as its own process inside tests/harness/test-session.sh --tls, whose
// mount namespace makes the system's CA bundle trust the stand-in's test CA.

#include "platform/feed_updater_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/glib_executor.h"
#include "platform/linux/soup_transport.h"
#include "support/recording_update_presenter.h"
#include "support/run_on_loop.h"
#include "support/stand_in_server.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::StandInServer;
using Answer = StandInServer::Answer;

class FeedUpdaterBackendIntegrationTest : public ::testing::Test {
 protected:
  // The destructor body runs before the members are destroyed, so work still queued on the context
  // finishes while the executor, server and presenter are alive.
  ~FeedUpdaterBackendIntegrationTest() override { test::drain(executor.context()); }

  // Runs one check the user asked for and returns what it showed.
  std::vector<std::string> checkAsTheUser() {
    const auto backend = FeedUpdaterBackend::make(
        executor,
        FeedUpdaterBackend::Configuration{*Url::parse(server.origin() + "/linux/feed.json"),
                                          *SoftwareVersion::parse("1.4.2")},
        FeedUpdaterBackend::Collaborators{.transports = std::make_shared<SoupTransportFactory>(executor),
                                          .presenter = presenter,
                                          .automaticChecks = {}});
    bool canCheck = true;
    // Kept alive until the function returns, so every change in whether a check may start reaches
    // `canCheck`.
    const Subscription watching = backend->observeCanCheck([&canCheck](bool value) { canCheck = value; });
    backend->checkForUpdates();
    // A running check turns checking off at once, and its return to true marks the end of the
    // check; the wait gives up after 10 seconds.
    EXPECT_FALSE(canCheck);
    EXPECT_TRUE(test::iterateUntil(executor.context(), [&canCheck]() { return canCheck; }, 10s));
    // `presenter` is a member, so this list builds up across calls within one test.
    return presenter->shown;
  }

  GlibExecutor executor;
  StandInServer server;
  std::shared_ptr<test::RecordingUpdatePresenter> presenter = std::make_shared<test::RecordingUpdatePresenter>();
};

TEST_F(FeedUpdaterBackendIntegrationTest, ANewerVersionInTheFeedIsOffered) {
  server.route("GET", "/linux/feed.json",
               {Answer().contentType("application/json").body(
                   json{{"version", "1.5.0"}, {"url", "https://halvo.test/download/linux"}}.dump())});

  // 1.5.0 is newer than the installed 1.4.2, so the feed's URL is offered.
  EXPECT_EQ(checkAsTheUser(), (std::vector<std::string>{"update 1.5.0 at https://halvo.test/download/linux"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("Cache-Control"), "no-store");
  EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
}

TEST_F(FeedUpdaterBackendIntegrationTest, AFeedOverTheCapOrRedirectedFails) {
  // The route has two answers, one per check: a chunked body of 1 MiB (1 << 20 bytes) sent in 4
  // KiB chunks, then a 302 redirect.
  server.route("GET", "/linux/feed.json",
               {Answer().contentType("application/json").mode(Answer::Mode::chunked).chunkSize(4096).bodySize(1 << 20),
                Answer().status(302).location("https://halvo.test/feed.json")});
  EXPECT_EQ(checkAsTheUser(), (std::vector<std::string>{"check failed"}));
  // Two entries, because the shared presenter still holds the first check's failure.
  EXPECT_EQ(checkAsTheUser(), (std::vector<std::string>{"check failed", "check failed"}));
}

}  // namespace
}  // namespace halvo
