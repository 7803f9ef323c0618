// The deployment probe against the loopback stand-in, on the real libsoup transport that the
// application gives it. Each test runs as its own process inside tests/harness/test-session.sh
// --tls, whose mount namespace makes the system's CA bundle trust the stand-in's test CA.

#include "app/web/halvo_deployment_probe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/linux/glib_executor.h"
#include "platform/linux/soup_transport.h"
#include "support/run_on_loop.h"
#include "support/stand_in_server.h"

namespace halvo {
namespace {

using nlohmann::json;
using test::runOnLoop;
using test::StandInServer;
using Answer = StandInServer::Answer;

constexpr const char* kAuthHost = "auth.halvo.example";

class DeploymentProbeIntegrationTest : public ::testing::Test {
 protected:
  ~DeploymentProbeIntegrationTest() override { test::drain(executor.context()); }

  // The stand-in as the deployment under probe, with the auth host its answers name.
  ProbedDeployment deployment() const { return ProbedDeployment{*Url::parse(server.origin()), kAuthHost}; }

  std::string visitorAnswer() const {
    return json{{"identity", nullptr},
                {"preview", false},
                {"loginUrl", "https://" + std::string(kAuthHost) + "/login?redirectUrl=" + server.origin()}}
        .dump();
  }

  bool probe() {
    auto transport = std::make_shared<SoupTransport>(executor, HalvoDeploymentProbe::kTransportLimits);
    const Outcome<bool> outcome = runOnLoop(executor, HalvoDeploymentProbe::probe(deployment(), transport));
    EXPECT_FALSE(outcome.error);
    return outcome.value.value_or(false);
  }

  GlibExecutor executor;
  StandInServer server;
};

TEST_F(DeploymentProbeIntegrationTest, ALiveDeploymentPassesAndIsAskedWithoutCredentials) {
  server.route("GET", "/api/halvo/session",
               {Answer().contentType("application/json").setCookie("visitor=1; Path=/").body(visitorAnswer())});

  EXPECT_TRUE(probe());
  // A second probe on a fresh transport sends no cookie the first answer set.
  EXPECT_TRUE(probe());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/api/halvo/session");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Cache-Control"), "no-store");
    EXPECT_EQ(request.header("User-Agent"), "Vantrel-Halvo/1.0");
    EXPECT_EQ(request.header("Cookie"), std::nullopt);
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
  }
}

TEST_F(DeploymentProbeIntegrationTest, ARedirectIsNotFollowed) {
  server.route("GET", "/api/halvo/session", {Answer().status(302).location(server.origin() + "/live")});
  server.route("GET", "/live", {Answer().contentType("application/json").body(visitorAnswer())});

  EXPECT_FALSE(probe());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/halvo/session");
}

TEST_F(DeploymentProbeIntegrationTest, AnOverlongAnswerIsCutOff) {
  server.route("GET", "/api/halvo/session",
               {Answer().contentType("application/json").mode(Answer::Mode::chunked).chunkSize(4096).bodySize(1 << 20)});
  EXPECT_FALSE(probe());
}

}  // namespace
}  // namespace halvo
