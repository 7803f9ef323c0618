// The native session owner and its request routine against the loopback stand-in server, with the
// real keyring and libsoup. Each test runs as its own process inside tests/harness/test-session.sh
// --tls: a throwaway HOME and runtime folder, an unlocked keyring on a private session bus, and a
// mount namespace whose system CA bundle trusts the stand-in's test CA.

#include "app/native/native_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "platform/linux/glib_executor.h"
#include "platform/linux/secret_keychain.h"
#include "platform/linux/soup_transport.h"
#include "shared/halvo_origins.h"
#include "shared/installation_renewal_client.h"
#include "shared/installation_renewal_store.h"
#include "shared/notification_preview_context.h"
#include "support/run_on_loop.h"
#include "support/stand_in_server.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::runOnLoop;
using test::StandInServer;
using Answer = StandInServer::Answer;

constexpr const char* kBundleId = "com.vantrel.Halvo";
constexpr const char* kAccessGroup = "com.vantrel.Halvo.shared";
constexpr const char* kAppGroup = "group.com.vantrel.Halvo";
// Paths passed to `send`, such as "/status", are appended to this prefix, as the recorded request
// paths show.
const std::string kApi = "/api/halvo/native/v1";

// Libsoup transports on the test's loop, as each program's main makes them.
class SoupTransportFactory final : public HttpTransportFactory {
 public:
  // The factory keeps only a reference, so the executor must outlive it; the fixture declares
  // `executor` before `factory` for that reason.
  explicit SoupTransportFactory(GlibExecutor& executor) : executor_(executor) {}
  std::shared_ptr<HttpTransport> makeTransport(HttpTransport::Limits limits) override {
    // Each transport's limits are recorded in creation order so a test can check the timeouts its
    // maker asked for.
    made.push_back(limits);
    return std::make_shared<SoupTransport>(executor_, limits);
  }
  std::vector<HttpTransport::Limits> made;

 private:
  GlibExecutor& executor_;
};

class NativeApiIntegrationTest : public ::testing::Test {
 protected:
  NativeApiIntegrationTest() {
    auto variables = std::make_shared<MapEnvironment>();
    // `server` is a member declared before the constructor body runs, so its origin is already
    // known here.
    variables->set("HALVO_ORIGIN", server.origin());
    HalvoOrigins::configure(variables, Bundle::load("/nonexistent-bundle"));
  }

  ~NativeApiIntegrationTest() override {
    // `api` was built holding `client`, so it is released first. Both go before the remaining
    // completions are drained on the executor.
    api.reset();
    client.reset();
    // Completions of finished transfers are still on their way to the executor.
    test::drain(executor.context());
  }

  // The record a linked installation leaves in the keyring: a fresh session for the stand-in's
  // origin, renewable for a day.
  InstallationState aRecord() const {
    // All times count from the executor's clock in milliseconds. With now at 0, the access token
    // expires at 900000 (15 minutes), a refresh is due after 600000, the idle limit is 86400000 (a
    // day) and the absolute limit is thirty days.
    const double now = executor.clock().nowMilliseconds();
    InstallationRenewal renewal;
    renewal.protocol = std::string(InstallationRenewal::kRenewalProtocol);
    renewal.installationId = Uuid::random();
    renewal.refreshToken = "rt_" + std::string(45, 'r');
    renewal.idleExpiresAt = now + 86'400'000.0;
    renewal.absoluteExpiresAt = now + 30 * 86'400'000.0;
    renewal.refreshAfter = now + 600'000.0;

    InstallationState record;
    record.epoch = Uuid::random();
    record.origin = server.origin();
    record.device = RenewalDevice{Uuid::random().lowerString(), kBundleId, "macos"};
    record.session.renewal = renewal;
    record.session.token = "at_" + std::string(40, 't');
    record.session.identity = HalvoIdentity{"user-1", "workspace-1"};
    record.session.expiresAt = now + 900'000.0;
    record.session.capabilities = NativeSession::Capabilities{true, true, false};
    record.previews = true;
    return record;
  }

  // Stores `record` in the keyring and makes the owner, which restores it from there.
  void signInWith(const InstallationState& record) {
    // The record is saved before the owner is made, because the owner restores its session from
    // the keyring. The client is made first because `NativeAPI::make` takes it.
    store->save(record);
    client = InstallationRenewalClient::make(store, *factory);
    api = NativeAPI::make(executor,
                          NativeAPI::Collaborators{
                              .keychain = keychain,
                              .bundleIdentifier = std::string(kBundleId),
                              .previewContext = {std::string(kBundleId), std::string(kAccessGroup)},
                              .transportFactory = factory,
                          },
                          /*persists=*/true, /*testTransport=*/nullptr, client);
    // This status confirms that the saved record was found and restored.
    ASSERT_EQ(api->connectionStatus.get(), "Saved Halvo sign-in; reconnecting this installation.");
  }

  GlibExecutor executor;
  StandInServer server;
  ProcessEnvironment environment;
  std::shared_ptr<SecretKeychain> keychain = std::make_shared<SecretKeychain>();
  // The store and the owner share one keyring connection, so what the owner writes during a
  // renewal is what `store->load()` reads back later.
  std::shared_ptr<InstallationRenewalStore> store = std::make_shared<InstallationRenewalStore>(
      *keychain, environment,
      InstallationRenewalStore::Configuration{std::string(kBundleId), std::string(kAccessGroup),
                                              std::string(kAppGroup)});
  std::shared_ptr<SoupTransportFactory> factory = std::make_shared<SoupTransportFactory>(executor);
  std::shared_ptr<InstallationRenewalClient> client;
  std::shared_ptr<NativeAPI> api;
};

TEST_F(NativeApiIntegrationTest, AGetAndAPostReachTheNativeApiOfTheCurrentOrigin) {
  const InstallationState record = aRecord();
  signInWith(record);
  // Routes are set after sign-in and before any send. Each takes a list of answers given in turn.
  server.route("GET", kApi + "/status", {Answer().contentType("application/json").body(R"({"ok":true})")});
  server.route("POST", kApi + "/devices", {Answer().contentType("application/json").body(R"({"ok":true,"id":1})")});

  // No authorization argument is passed, yet the recorded GET still carries the bearer token, as
  // the loop below checks.
  auto got = runOnLoop(executor, api->send<NativeAPI::OK>("/status", std::nullopt, std::nullopt, true));
  ASSERT_TRUE(got.succeeded());
  auto posted = runOnLoop(
      executor, api->send<NativeAPI::OK>("/devices", NativeAPI::Body{{"deviceId", "d-1"}, {"platform", "macos"}},
                                         api->authorization(), true));
  ASSERT_TRUE(posted.succeeded());

  const std::vector<StandInServer::RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, kApi + "/status");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, kApi + "/devices");
  // The body is sent as compact JSON, with the keys in the order shown.
  EXPECT_EQ(requests[1].body, R"({"deviceId":"d-1","platform":"macos"})");
  for (const auto& request : requests) {
    SCOPED_TRACE(request.method);
    EXPECT_EQ(request.header("Authorization"), "Bearer " + record.session.token);
    EXPECT_EQ(request.header("Origin"), server.origin());
    EXPECT_EQ(request.header("Cache-Control"), "no-store");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("X-Halvo-Identity"), R"({"id":"user-1","workspaceId":"workspace-1"})");
    // No cookie ever rides along, and no credential other than the bearer token.
    EXPECT_EQ(request.header("Cookie"), std::nullopt);
  }
  // A GET carries no body and so no Content-Type; only the POST declares JSON.
  EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");

  ASSERT_EQ(factory->made.size(), 2u);  // the renewal client's, then the routine's own
  // The owner's own transport gets a 12-second idle timeout and a 20-second total deadline.
  EXPECT_EQ(factory->made[1].idleTimeout, 12s);
  EXPECT_EQ(factory->made[1].totalDeadline, 20s);
}

TEST_F(NativeApiIntegrationTest, ARenewable401IsFollowedByOneRefreshAndOneResend) {
  const InstallationState record = aRecord();
  signInWith(record);
  // The renewed session differs in its token, expiry, refresh token and refresh time, so each
  // value can be traced to where it was used.
  NativeSession renewed = record.session;
  renewed.token = "at_" + std::string(40, 'n');
  renewed.expiresAt += 900'000.0;
  renewed.renewal->refreshToken = "rt_" + std::string(45, 'n');
  renewed.renewal->refreshAfter += 900'000.0;
  // The first GET is answered 401 access_expired; the resend after the refresh gets the second
  // answer, a success.
  server.route("GET", kApi + "/status",
               {Answer().status(401).contentType("application/json").body(R"({"code":"access_expired"})"),
                Answer().contentType("application/json").body(R"({"ok":true})")});
  server.route("POST", kApi + "/session/refresh",
               {Answer().contentType("application/json").body(serializePlain(renewed.toJson()))});

  auto got = runOnLoop(executor, api->send<NativeAPI::OK>("/status", std::nullopt, std::nullopt, true));
  ASSERT_TRUE(got.succeeded());

  const std::vector<StandInServer::RecordedRequest> requests = server.requests();
  // Exactly three requests prove a single refresh and a single resend, with no further retry.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, kApi + "/status");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + record.session.token);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, kApi + "/session/refresh");
  // The refresh request authenticates with the old refresh token, not the expired access token.
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + record.session.renewal->refreshToken);
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].path, kApi + "/status");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer " + renewed.token);

  // The renewal went through the real keyring: the record and the preview context hold it.
  EXPECT_EQ(api->session.get(), renewed);
  const std::optional<InstallationState> stored = store->load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->session, renewed);
  // No pending operation is left in the stored record once the refresh has completed.
  EXPECT_EQ(stored->pending, std::nullopt);
  // This uses the same bundle identifier and access group as the owner's preview context, so it
  // reads the item the owner rewrote.
  const NotificationPreviewContext::Store previews(keychain, {std::string(kBundleId), std::string(kAccessGroup)},
                                                   executor.clock());
  const std::optional<NotificationPreviewContext> context = previews.load();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->session.token, renewed.token);
  // The installation epoch is carried over from the original record unchanged.
  EXPECT_EQ(context->installationEpoch, record.epoch);
}

}  // namespace
}  // namespace halvo
