/*
 * Drives NotificationPreviewClient on a ManualExecutor with fake transports to pin down when a
 * preview is fetched and what is accepted. A reference becomes a request path only for a
 * well-formed message UUID or for a delivery to the session's account that expires within seven
 * days; the request is a POST built from the preview context, and a context tied to an
 * installation first goes through the renewal store, whose lock, record and renewal answers the
 * fixture controls. The fixture keeps the context and the stored record in members that its reader
 * and store overrides read at each call, so transport onSend hooks can change them mid-request and
 * show what the client reads again after renewal and after the answer. Later tests cover answer
 * status, media type and size cap, cancellation during body reads, and per-call transports.
 */
#include "shared/notification_preview_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../platform/scratch_directory.h"
#include "base/decoding_error.h"
#include "base/manual_executor.h"
#include "base/sleep.h"
#include "installation_state_builder.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "shared/halvo_origins.h"
#include "shared/renewal_failure.h"
#include "support/fake_transport.h"
#include "support/memory_keychain.h"
#include "support/run_task.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::Answer;
using test::FakeTransport;
using Reference = NotificationPreviewClient::Reference;
using Result = Outcome<std::optional<NotificationPreview>>;

// The configured origin; kPreviewUrl is this origin's API path for kMessageId, with the identifier
// in lower case.
constexpr const char* kOrigin = "https://halvo.test";
// Accepted by the store's origin check but not the context's origin.
constexpr const char* kOtherOrigin = "https://other.halvo.test";
constexpr const char* kMessageId = "5d0a9a6e-3c1b-4f7e-9a2d-1b2c3d4e5f60";
constexpr const char* kDeliveryId = "8C4F2B1A-6D3E-4F5A-9B8C-7D6E5F4A3B2C";
constexpr const char* kPreviewUrl =
    "https://halvo.test/api/halvo/native/v1/messages/5d0a9a6e-3c1b-4f7e-9a2d-1b2c3d4e5f60/notification-preview";
constexpr const char* kRefreshUrl = "https://halvo.test/api/halvo/native/v1/session/refresh";
// The virtual clock starts at this wall time, so expiries here are written as millisecond offsets
// from it; kDay is one day in milliseconds.
constexpr double kNow = VirtualClock::kDefaultWallMilliseconds;
constexpr double kDay = 86'400'000;

// The token of the session in test::aRecord, as the Authorization header checks show;
// kRenewedToken is the token carried by the renewal answers in these tests.
const std::string kContextToken = "at_" + std::string(40, 't');
const std::string kRenewedToken = "at_renewed_" + std::string(40, 'n');

// Rethrows the stored exception to test its type: returns a copy when it is an E, and nullopt when
// the call succeeded or failed with another type.
template <class E>
std::optional<E> errorOf(const Result& result) {
  if (!result.error) return std::nullopt;
  try {
    std::rethrow_exception(result.error);
  } catch (const E& error) {
    return error;
  } catch (...) {
  }
  return std::nullopt;
}

// Text for failure messages: a preview, nothing, or the error's what(); the catch handles errors
// derived from std::exception.
std::string describe(const Result& result) {
  if (!result.error) return result.value && *result.value ? "a preview" : "nothing";
  try {
    std::rethrow_exception(result.error);
  } catch (const std::exception& error) {
    return std::string("error: ") + error.what();
  }
}

// The answer body of a preview for the message reference, on the default account.
json previewJson() {
  return json{
      {"account", {{"id", "user-1"}, {"workspaceId", "workspace-1"}}},
      {"deliveryId", kDeliveryId},
      {"target", {{"kind", "message"}, {"id", kMessageId}}},
      {"title", "Ada Lovelace \u00B7 Halvo"},
      {"body", "The engine is ready."},
  };
}

// The default expiry of one day lies inside the seven-day window, and the delivery is addressed to
// the same account as the default session.
NativeDelivery aDelivery(double expiresAt = kNow + kDay) {
  return NativeDelivery{*Uuid::parse(kDeliveryId), HalvoIdentity{"user-1", "workspace-1"}, expiresAt};
}

InstallationState anInstallation() {
  InstallationState record = test::aRecord();
  record.origin = kOrigin;
  return record;
}

// The context the application writes for `record`: its session without the renewal credential.
NotificationPreviewContext contextFor(const InstallationState& record) {
  // The fixed revision lets tests detect a replaced context by giving it another revision; the
  // copied epoch ties the context to the stored installation record.
  NativeSession session = record.session;
  session.renewal.reset();
  return NotificationPreviewContext{
      .installationEpoch = record.epoch,
      .revision = *Uuid::parse("11111111-2222-4333-8444-555555555555"),
      .origin = record.origin,
      .session = session,
  };
}

// A context for a session that has no renewal credential.
NotificationPreviewContext aPlainContext() {
  // With no installation epoch the client uses the context's session directly; the request test
  // shows no renewal request in that case.
  NotificationPreviewContext context = contextFor(anInstallation());
  context.installationEpoch.reset();
  return context;
}

// A body of exactly `size` bytes that decodes as the default preview.
std::string previewBodyOfSize(std::size_t size) {
  // Spaces after the JSON do not change what it decodes to; size must not be less than the compact
  // dump's length.
  std::string body = previewJson().dump();
  body.append(size - body.size(), ' ');
  return body;
}

// Sleeps a day of virtual time, so a lock taken around it stays held for the rest of the test.
Task<void> holdForever() { co_await sleep(std::chrono::hours(24)); }

class NotificationPreviewClientTest : public ::testing::Test {
 public:
  NotificationPreviewClientTest() { useOrigin(kOrigin); }

  // Later tests in this process start from a plain configuration, not from this test's.
  ~NotificationPreviewClientTest() override {
    HalvoOrigins::configure(std::make_shared<MapEnvironment>(), Bundle::load(scratch.path() / "no-bundle"));
  }

  // Replaces the process-wide HalvoOrigins configuration with one whose HALVO_ORIGIN variable is
  // origin, loading the bundle from a path in the scratch directory.
  void useOrigin(const std::string& origin) {
    auto variables = std::make_shared<MapEnvironment>();
    variables->set("HALVO_ORIGIN", origin);
    HalvoOrigins::configure(variables, Bundle::load(scratch.path() / "no-bundle"));
  }

  // A stored installation with a fresh session, its context, and a lock to take.
  void givenInstallation(const std::function<void(InstallationState&)>& change = {}) {
    InstallationState record = anInstallation();
    // The context is taken before change runs, so change alters only the stored record, letting a
    // test make record and context disagree.
    context = contextFor(record);
    if (change) change(record);
    storeRecord(record);
    // Makes the lock location available for renewals; a case that needs no lock location clears it
    // after this call.
    lockAvailable = true;
  }

  void storeRecord(const InstallationState& record) { storedRecord = record.encode(); }
  // Decodes the current stored bytes, so it sees writes the store has made, such as a renewed
  // session.
  InstallationState record() const { return InstallationState::decode(*storedRecord); }

  std::shared_ptr<NotificationPreviewClient> client() {
    // A new client per call over the shared renewal client and the current previewWire, so
    // replacing previewWire affects later calls.
    return NotificationPreviewClient::make(reader(), renewal, previewWire);
  }

  NotificationPreviewClient::ContextReader reader() {
    // The reader returns the context member as it is at each call, so a change made between reads
    // is seen by the client.
    return [this]() { return context; };
  }

  Result fetch(const Reference& reference, Duration wait = Duration::zero()) {
    // Starts the preview and runs everything ready, then moves virtual time on by wait for delayed
    // answers; a call still unfinished fails the expectation and yields a default Result.
    auto started = test::start(executor, client()->preview(reference));
    executor.runUntilIdle();
    if (wait > Duration::zero()) executor.advance(wait);
    EXPECT_TRUE(started.finished());
    return started.finished() ? std::move(started.outcome()) : Result{};
  }

  // Queues a 200 JSON answer on the preview wire; the default body is the preview for kMessageId.
  void answer(std::string body = previewJson().dump()) { previewWire->enqueue(Answer::json(200, std::move(body))); }

  // These two tell a call that succeeded with a preview from one that succeeded with nothing; a
  // failed call fails both checks.
  static void expectPreview(const Result& result) {
    EXPECT_TRUE(result.succeeded() && *result.value) << describe(result);
  }
  static void expectNothing(const Result& result) {
    EXPECT_TRUE(result.succeeded() && !*result.value) << describe(result);
  }

  test::ScratchDirectory scratch;
  ManualExecutor executor;
  test::MemoryKeychain keychain;
  MapEnvironment environment;

  // What the application has stored: the preview context and the installation record.
  std::optional<NotificationPreviewContext> context = aPlainContext();
  // The encoded record that the store's reader and writer overrides use; nullopt means no record
  // is stored.
  std::optional<std::string> storedRecord;
  // Without a lock location any renewal fails at once with `storage`.
  bool lockAvailable = false;

  // The origin check accepts both test origins, so kOtherOrigin passes the store while differing
  // from the configured origin; record reads, writes and the lock file all go through the
  // fixture's members and scratch directory.
  std::shared_ptr<InstallationRenewalStore> store = std::make_shared<InstallationRenewalStore>(
      keychain, environment,
      InstallationRenewalStore::Configuration{
          .hostBundleId = "com.example.Host", .keychainGroup = "com.example.shared", .appGroup = "group.example"},
      [](std::string_view origin) { return origin == kOrigin || origin == kOtherOrigin; },
      InstallationRenewalStore::Overrides{
          .reader = [this]() { return storedRecord; },
          .writer = [this](const std::optional<std::string>& data) { storedRecord = data; },
          .lockURL = [this]() -> std::optional<fs::path> {
            if (!lockAvailable) return std::nullopt;
            return scratch.path() / "halvo-renewal.lock";
          },
      });
  // Renewal and preview requests go to separate fake transports, so tests count each kind on its
  // own.
  std::shared_ptr<FakeTransport> renewalWire = std::make_shared<FakeTransport>(executor);
  std::shared_ptr<InstallationRenewalClient> renewal = InstallationRenewalClient::make(store, renewalWire);
  std::shared_ptr<FakeTransport> previewWire = std::make_shared<FakeTransport>(executor);
};

// Paths

TEST_F(NotificationPreviewClientTest, DeliveriesArePreviewedOnlyForTheAccountWithinSevenDays) {
  // A delivery gets a path only while it expires after now and no more than seven days after it,
  // both ends fixed by the one-millisecond cases, and only when its account equals the session's
  // exactly; a NaN expiry gets none. The path carries the delivery identifier in lower case
  // although kDeliveryId is upper case.
  const HalvoIdentity account{"user-1", "workspace-1"};
  const struct {
    const char* name;
    double expiresAt;
    HalvoIdentity addressedTo;
    bool hasPath;
  } cases[] = {
      {"expiring one ms from now", kNow + 1, account, true},
      {"expiring exactly seven days from now", kNow + 7 * kDay, account, true},
      {"expiring exactly now", kNow, account, false},
      {"expired", kNow - 1, account, false},
      {"expiring seven days and one ms from now", kNow + 7 * kDay + 1, account, false},
      {"expiring eight days from now", kNow + 8 * kDay, account, false},
      {"with an expiry that is not a number", std::numeric_limits<double>::quiet_NaN(), account, false},
      {"for another user", kNow + kDay, {"user-2", "workspace-1"}, false},
      {"for another workspace", kNow + kDay, {"user-1", "workspace-2"}, false},
      {"for the user in other letter case", kNow + kDay, {"User-1", "workspace-1"}, false},
  };
  for (const auto& c : cases) {
    NativeDelivery delivery = aDelivery(c.expiresAt);
    delivery.account = c.addressedTo;
    const auto path = NotificationPreviewClient::path(Reference::delivery(delivery), account, executor.clock());
    if (c.hasPath) {
      EXPECT_EQ(path, "/deliveries/8c4f2b1a-6d3e-4f5a-9b8c-7d6e5f4a3b2c/preview") << c.name;
    } else {
      EXPECT_EQ(path, std::nullopt) << c.name;
    }
  }
}

// A message identifier must be a hyphenated UUID in any letter case, without braces, surrounding
// white space or path parts; the path holds its lower-case form.
TEST_F(NotificationPreviewClientTest, MessageIdentifiersMustBeUuidsAndGoIntoThePathInLowerCase) {
  const HalvoIdentity account{"user-1", "workspace-1"};
  const std::string lowerPath = "/messages/5d0a9a6e-3c1b-4f7e-9a2d-1b2c3d4e5f60/notification-preview";
  const struct {
    std::string identifier;
    std::optional<std::string> path;
  } cases[] = {
      {"5d0a9a6e-3c1b-4f7e-9a2d-1b2c3d4e5f60", lowerPath},
      {"5D0A9A6E-3C1B-4F7E-9A2D-1B2C3D4E5F60", lowerPath},
      {"5d0A9a6E-3c1B-4f7e-9A2d-1b2C3d4E5f60", lowerPath},
      {"", std::nullopt},
      {"not-a-uuid", std::nullopt},
      {"5d0a9a6e3c1b4f7e9a2d1b2c3d4e5f60", std::nullopt},
      {"{5d0a9a6e-3c1b-4f7e-9a2d-1b2c3d4e5f60}", std::nullopt},
      {" 5d0a9a6e-3c1b-4f7e-9a2d-1b2c3d4e5f60", std::nullopt},
      {"5d0a9a6e-3c1b-4f7e-9a2d-1b2c3d4e5f60\n", std::nullopt},
      {"../5d0a9a6e-3c1b-4f7e-9a2d-1b2c3d4e5f", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NotificationPreviewClient::path(Reference::message(c.identifier), account, executor.clock()), c.path)
        << c.identifier;
  }
}

// Requests

TEST_F(NotificationPreviewClientTest, SendsOnePostWithTheSessionsHeadersInOrder) {
  // An upper-case identifier still yields the lower-case URL; the body is the empty object, and
  // the headers vector is compared whole, so both order and the absence of extra headers count.
  answer();
  const Result result = fetch(Reference::message("5D0A9A6E-3C1B-4F7E-9A2D-1B2C3D4E5F60"));

  expectPreview(result);
  ASSERT_EQ(previewWire->requests().size(), 1u);
  const HttpRequest& request = previewWire->requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, kPreviewUrl);
  EXPECT_EQ(request.body, "{}");
  const HttpHeaders expected{
      {"Authorization", "Bearer " + kContextToken},
      {"Origin", "https://halvo.test"},
      {"X-Halvo-Identity", R"({"id":"user-1","workspaceId":"workspace-1"})"},
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"Cache-Control", "no-store"},
  };
  EXPECT_EQ(request.headers, expected);
  // The fully read answer leaves no exchange cancelled.
  EXPECT_EQ(previewWire->cancelledExchanges(), std::vector<std::size_t>{});
  // A session without renewal credential is used as it is: no renewal, no lock, no record.
  EXPECT_TRUE(renewalWire->requests().empty());

  const NotificationPreview& preview = **result.value;
  EXPECT_EQ(preview.account, (HalvoIdentity{"user-1", "workspace-1"}));
  EXPECT_EQ(preview.deliveryId, *Uuid::parse(kDeliveryId));
  EXPECT_EQ(preview.target, (NativeOpenTarget{"message", kMessageId}));
  EXPECT_EQ(preview.title, "Ada Lovelace \u00B7 Halvo");
  EXPECT_EQ(preview.body, "The engine is ready.");
  EXPECT_EQ(preview.image, std::nullopt);
}

TEST_F(NotificationPreviewClientTest, RequestsGoToTheOriginsRootAndNameTheOriginWithoutSlashes) {
  const struct {
    std::string origin;
    std::string url;
    std::string originHeader;
  } cases[] = {
      {"https://halvo.test/", kPreviewUrl, "https://halvo.test"},
      {"https://halvo.test:8443/team/",
       "https://halvo.test:8443/api/halvo/native/v1/messages/5d0a9a6e-3c1b-4f7e-9a2d-1b2c3d4e5f60/"
       "notification-preview",
       "https://halvo.test:8443/team"},
  };
  for (const auto& c : cases) {
    useOrigin(c.origin);
    // The context's origin must match the configured one; an origin the configuration no longer
    // names sends nothing.
    context->origin = c.origin;
    // The wire keeps requests from earlier cases, so this case's request is the one at index.
    const std::size_t index = previewWire->requests().size();
    answer();
    expectPreview(fetch(Reference::message(kMessageId)));
    ASSERT_EQ(previewWire->requests().size(), index + 1) << c.origin;
    const HttpRequest& request = previewWire->requests()[index];
    EXPECT_EQ(request.url, c.url) << c.origin;
    // Origin is the second header, after Authorization, as the header order test shows.
    EXPECT_EQ(request.headers[1], (std::pair<std::string, std::string>{"Origin", c.originHeader})) << c.origin;
  }
}

// Each case leaves nothing to send and the call returns nothing rather than an error: no context,
// a session expiring exactly now with no renewal, an origin the store accepts but the
// configuration does not name, push disabled, a too-short token, a non-UUID message identifier, a
// delivery whose account differs from the session's, and a delivery expiring now.
TEST_F(NotificationPreviewClientTest, NothingIsSentWithoutAUsableContextOrPath) {
  const struct {
    const char* name;
    std::function<void(std::optional<NotificationPreviewContext>&)> change;
    Reference reference;
  } cases[] = {
      {"no context", [](auto& c) { c.reset(); }, Reference::message(kMessageId)},
      {"an expired session without renewal", [](auto& c) { c->session.expiresAt = kNow; },
       Reference::message(kMessageId)},
      {"an origin that is no longer known", [](auto& c) { c->origin = kOtherOrigin; },
       Reference::message(kMessageId)},
      {"a session without pushes", [](auto& c) { c->session.capabilities.push = false; },
       Reference::message(kMessageId)},
      {"an invalid session", [](auto& c) { c->session.token = "short"; }, Reference::message(kMessageId)},
      {"a message identifier that is not a UUID", [](auto&) {}, Reference::message("message-1")},
      {"a delivery for another account", [](auto& c) { c->session.identity.id = "user-2"; },
       Reference::delivery(aDelivery())},
      {"an expired delivery", [](auto&) {}, Reference::delivery(aDelivery(kNow))},
  };
  for (const auto& c : cases) {
    // Each case starts from the plain context, so only its own change applies.
    context = aPlainContext();
    c.change(context);
    expectNothing(fetch(c.reference));
    EXPECT_TRUE(previewWire->requests().empty()) << c.name;
  }
}

// Renewal

TEST_F(NotificationPreviewClientTest, AFreshInstallationIsUsedWithoutARenewalRequest) {
  // The context may still hold a token that the other program has since renewed; the record's
  // session is the current one.
  givenInstallation();
  // The context token differs from the record's, yet the header carries kContextToken, the
  // record's token: with an installation the stored session is what is sent.
  context->session.token = "at_older_" + std::string(40, 'o');
  answer();

  expectPreview(fetch(Reference::message(kMessageId)));
  EXPECT_TRUE(renewalWire->requests().empty());
  ASSERT_EQ(previewWire->requests().size(), 1u);
  EXPECT_EQ(previewWire->requests()[0].headers[0].second, "Bearer " + kContextToken);
}

TEST_F(NotificationPreviewClientTest, AnExpiredTokenIsRenewedUnderTheLockAndTheRenewedTokenSent) {
  // A refreshAfter in the past makes the client renew, as the failure cases below also show; the
  // context's own session has expired too.
  givenInstallation([](InstallationState& record) { record.session.renewal->refreshAfter = kNow - 1; });
  context->session.expiresAt = kNow - 1;
  // The renewal answer is the whole session in JSON, built from the current record so identity and
  // installation stay the same and only token, expiry and renewal values change.
  NativeSession renewed = record().session;
  renewed.token = kRenewedToken;
  renewed.expiresAt = kNow + 900'000;
  renewed.renewal->refreshToken = "rt_renewed_" + std::string(40, 'r');
  renewed.renewal->refreshAfter = kNow + 600'000;
  renewalWire->enqueue(Answer::json(200, renewed.toJson().dump()).forUrl(kRefreshUrl));
  answer();

  expectPreview(fetch(Reference::message(kMessageId)));
  ASSERT_EQ(renewalWire->requests().size(), 1u);
  // The store wrote the renewed session back to the record, and the preview request carried its
  // token.
  EXPECT_EQ(record().session.token, kRenewedToken);
  ASSERT_EQ(previewWire->requests().size(), 1u);
  EXPECT_EQ(previewWire->requests()[0].headers[0].second, "Bearer " + kRenewedToken);
}

// Each failure ends the call with that RenewalFailure and no preview request: no lock location
// gives storage, a missing record or one with another epoch gives accountChanged, a record being
// revoked gives busy, idle and absolute lapses at now give rejected(401, refresh_expired), and
// server answers of 401 and 503 pass through as rejected with the server's code or unavailable
// with the status.
TEST_F(NotificationPreviewClientTest, RenewalFailuresFailTheCallWithoutARequest) {
  const struct {
    const char* name;
    std::function<void(InstallationState&)> change;
    std::function<void(NotificationPreviewClientTest&)> also;
    RenewalFailure expected;
  } cases[] = {
      {"no lock location", {}, [](auto& t) { t.lockAvailable = false; }, RenewalFailure::storage()},
      {"no installation record", {}, [](auto& t) { t.storedRecord.reset(); }, RenewalFailure::accountChanged()},
      {"a record of another installation",
       [](auto& r) { r.epoch = *Uuid::parse("99999999-8888-4777-8666-555555555555"); }, {},
       RenewalFailure::accountChanged()},
      {"a record being revoked", [](auto& r) { r.revoking = true; }, {}, RenewalFailure::busy()},
      {"a lapsed credential",
       [](auto& r) { r.session.renewal->idleExpiresAt = r.session.renewal->absoluteExpiresAt = kNow; }, {},
       RenewalFailure::rejected(401, "refresh_expired")},
      {"a renewal refused by the server", [](auto& r) { r.session.renewal->refreshAfter = kNow - 1; },
       [](auto& t) { t.renewalWire->enqueue(Answer::json(401, R"({"code":"installation_revoked"})")); },
       RenewalFailure::rejected(401, "installation_revoked")},
      {"a renewal the server cannot answer", [](auto& r) { r.session.renewal->refreshAfter = kNow - 1; },
       [](auto& t) { t.renewalWire->enqueue(Answer::json(503, "{}")); }, RenewalFailure::unavailable(503)},
  };
  for (const auto& c : cases) {
    givenInstallation(c.change);
    // Runs after givenInstallation, which sets lockAvailable, so the no-lock case can clear it
    // again.
    if (c.also) c.also(*this);
    const Result result = fetch(Reference::message(kMessageId));
    EXPECT_EQ(errorOf<RenewalFailure>(result), c.expected) << c.name << ": " << describe(result);
    EXPECT_TRUE(previewWire->requests().empty()) << c.name;
  }
}

// While another task holds the store's lock, the call waits and then fails with busy after ten
// seconds of virtual time: still pending at 9,975 ms and finished 25 ms later.
TEST_F(NotificationPreviewClientTest, ALockHeldElsewhereFailsTheCallWithBusyAfterTenSeconds) {
  givenInstallation();
  // Taking the lock and running until idle first lets the holder own it before the preview starts.
  auto holder = test::start(executor, store->withLock<void>([]() { return holdForever(); }));
  executor.runUntilIdle();

  auto started = test::start(executor, client()->preview(Reference::message(kMessageId)));
  executor.runUntilIdle();
  executor.advance(9'975ms);
  EXPECT_FALSE(started.finished());
  executor.advance(25ms);

  ASSERT_TRUE(started.finished());
  EXPECT_EQ(errorOf<RenewalFailure>(started.outcome()), RenewalFailure::busy());
  EXPECT_TRUE(previewWire->requests().empty());
}

// The record is changed after the context was taken from it, so the record the client reads no
// longer fits the context; in each case the call gives nothing and sends no preview request.
TEST_F(NotificationPreviewClientTest, ARenewedRecordThatNoLongerFitsTheContextGivesNothing) {
  const struct {
    const char* name;
    std::function<void(InstallationState&)> change;
  } cases[] = {
      {"previews no longer allowed", [](auto& r) { r.previews = false; }},
      {"pushes no longer delivered", [](auto& r) { r.session.capabilities.push = false; }},
      {"another origin", [](auto& r) { r.origin = kOtherOrigin; }},
      {"another user", [](auto& r) { r.session.identity.id = "user-2"; }},
      {"another workspace", [](auto& r) { r.session.identity.workspaceId = "workspace-2"; }},
  };
  for (const auto& c : cases) {
    givenInstallation(c.change);
    answer();
    expectNothing(fetch(Reference::message(kMessageId)));
    EXPECT_TRUE(previewWire->requests().empty()) << c.name;
    // The queued answer was never taken, so a new wire keeps it from answering the next case.
    previewWire = std::make_shared<FakeTransport>(executor);
  }
}

// The context changes as the renewal request is sent; after the renewal the client reads the
// context again and, finding another revision or none, gives nothing without a preview request.
TEST_F(NotificationPreviewClientTest, AContextReplacedDuringTheRenewalGivesNothing) {
  const struct {
    const char* name;
    std::function<void(std::optional<NotificationPreviewContext>&)> change;
  } cases[] = {
      {"replaced", [](auto& c) { c->revision = Uuid::random(); }},
      {"deleted", [](auto& c) { c.reset(); }},
  };
  for (const auto& c : cases) {
    givenInstallation([](InstallationState& record) { record.session.renewal->refreshAfter = kNow - 1; });
    NativeSession renewed = record().session;
    renewed.token = kRenewedToken;
    renewed.renewal->refreshAfter = kNow + 600'000;
    renewalWire->enqueue(Answer::json(200, renewed.toJson().dump()));
    // The hook captures the case by reference, which stays valid while the loop body runs; each
    // case sets the hook anew.
    renewalWire->onSend([this, &c](const HttpRequest&) { c.change(context); });
    answer();

    expectNothing(fetch(Reference::message(kMessageId)));
    EXPECT_TRUE(previewWire->requests().empty()) << c.name;
    previewWire = std::make_shared<FakeTransport>(executor);
  }
}

// While the answer is on its way

TEST_F(NotificationPreviewClientTest, AContextReplacedWhileTheAnswerIsInFlightGivesNothing) {
  // The context is read again after the answer: a new revision or a deleted context gives nothing,
  // while a new token under the same revision still yields the preview, both for a plain context
  // and for one backed by an installation.
  const struct {
    const char* name;
    std::function<void(std::optional<NotificationPreviewContext>&)> change;
    bool previewed;
  } cases[] = {
      {"replaced", [](auto& c) { c->revision = Uuid::random(); }, false},
      {"deleted", [](auto& c) { c.reset(); }, false},
      {"rewritten for the same installation and account", [](auto& c) { c->session.token = kRenewedToken; }, true},
  };
  for (const auto& c : cases) {
    for (const bool renewable : {false, true}) {
      if (renewable) {
        givenInstallation();
      } else {
        context = aPlainContext();
      }
      // The hook fires when the preview request is sent, after any renewal, so the change happens
      // while the answer is outstanding.
      previewWire->onSend([this, &c](const HttpRequest&) { c.change(context); });
      answer();
      const Result result = fetch(Reference::message(kMessageId));
      EXPECT_EQ(result.succeeded() && *result.value, c.previewed)
          << c.name << (renewable ? " (renewable)" : "") << ": " << describe(result);
    }
  }
}

// The stored record is read again after the answer: deleted, undecodable, of another epoch, with
// previews withdrawn, being revoked or with its idle lapse at now gives nothing, while a record
// with revoking set to false or a token renewed elsewhere still yields the preview.
TEST_F(NotificationPreviewClientTest, TheInstallationIsReadAgainAfterTheAnswer) {
  const struct {
    const char* name;
    std::function<void(NotificationPreviewClientTest&)> change;
    bool previewed;
  } cases[] = {
      {"deleted", [](auto& t) { t.storedRecord.reset(); }, false},
      {"unreadable", [](auto& t) { t.storedRecord = "{"; }, false},
      {"replaced by another installation",
       [](auto& t) {
         InstallationState r = t.record();
         r.epoch = Uuid::random();
         t.storeRecord(r);
       },
       false},
      {"previews withdrawn",
       [](auto& t) {
         InstallationState r = t.record();
         r.previews = false;
         t.storeRecord(r);
       },
       false},
      {"being revoked",
       [](auto& t) {
         InstallationState r = t.record();
         r.revoking = true;
         t.storeRecord(r);
       },
       false},
      {"with a credential lapsing now",
       [](auto& t) {
         InstallationState r = t.record();
         r.session.renewal->idleExpiresAt = kNow;
         t.storeRecord(r);
       },
       false},
      {"explicitly not being revoked",
       [](auto& t) {
         InstallationState r = t.record();
         r.revoking = false;
         t.storeRecord(r);
       },
       true},
      {"renewed by the other program",
       [](auto& t) {
         InstallationState r = t.record();
         r.session.token = kRenewedToken;
         t.storeRecord(r);
       },
       true},
  };
  for (const auto& c : cases) {
    givenInstallation();
    // Changes the record from outside the client while its preview request is in flight.
    previewWire->onSend([this, &c](const HttpRequest&) { c.change(*this); });
    answer();
    const Result result = fetch(Reference::message(kMessageId));
    EXPECT_EQ(result.succeeded() && *result.value, c.previewed) << c.name << ": " << describe(result);
  }
}

// The answer

TEST_F(NotificationPreviewClientTest, OnlyA200JsonAnswerWithinTheCapIsRead) {
  // Of the statuses tried only 200 is read, and only with the media type application/json in lower
  // case, parameters allowed; a missing type, problem+json or text is refused. The cap is
  // 3,000,000 bytes, applied to a declared length and to the bytes received, whole or in chunks.
  // Refused answers succeed with nothing rather than fail.
  const std::string body = previewJson().dump();
  const struct {
    const char* name;
    Answer answer;
    bool previewed;
  } cases[] = {
      {"200 JSON", Answer::json(200, body), true},
      {"200 JSON with a charset parameter",
       Answer::json(200, body).header("Content-Type", "application/json; charset=utf-8"), true},
      {"204", Answer::json(204, ""), false},
      {"201", Answer::json(201, body), false},
      {"301 to another place", Answer::json(301, body).header("Location", kPreviewUrl), false},
      {"401", Answer::json(401, body), false},
      {"500", Answer::json(500, body), false},
      {"plain text", Answer::text(200, body), false},
      {"JSON problem details", Answer::text(200, body, "application/problem+json"), false},
      {"upper-case media type", Answer::text(200, body, "Application/JSON"), false},
      {"no media type", Answer::json(200, body).mediaType(""), false},
      {"a declared length of 3,000,001 bytes", Answer::json(200, body).declaredLength(3'000'001), false},
      {"a body of exactly 3,000,000 bytes", Answer::json(200, previewBodyOfSize(3'000'000)), true},
      {"a body of 3,000,001 bytes", Answer::json(200, previewBodyOfSize(3'000'001)), false},
      {"a chunked body of exactly 3,000,000 bytes",
       Answer::json(200).chunked({previewBodyOfSize(2'000'000), std::string(1'000'000, ' ')}), true},
      {"a chunked body of 3,000,001 bytes",
       Answer::json(200).chunked({previewBodyOfSize(2'000'000), std::string(1'000'001, ' ')}), false},
  };
  for (const auto& c : cases) {
    // Index of this case's exchange on the shared wire, for wasCancelled below.
    const std::size_t index = previewWire->requests().size();
    previewWire->enqueue(c.answer);
    const Result result = fetch(Reference::message(kMessageId));
    EXPECT_EQ(result.succeeded() && *result.value, c.previewed) << c.name << ": " << describe(result);
    EXPECT_TRUE(result.succeeded()) << c.name << ": " << describe(result);
    // Whatever the outcome, nothing more of the answer is read once the call ends.
    if (!c.previewed) {
      EXPECT_TRUE(previewWire->wasCancelled(index)) << c.name;
    }
  }
}

// Transport errors reach the caller as the same TransportError, even one raised partway through a
// chunked body; bodies that are not JSON, empty, without a title, with a numeric title or an array
// end in DecodingError.
TEST_F(NotificationPreviewClientTest, TransportFailuresAndUndecodableBodiesFailTheCall) {
  previewWire->enqueue(Answer::error(TransportError::Kind::connect));
  EXPECT_EQ(errorOf<TransportError>(fetch(Reference::message(kMessageId))),
            TransportError(TransportError::Kind::connect, ""));

  previewWire->enqueue(Answer::json(200).chunked({"{\"account\":", "{}"}).failAfterChunks(1, TransportError::Kind::tls));
  EXPECT_EQ(errorOf<TransportError>(fetch(Reference::message(kMessageId))),
            TransportError(TransportError::Kind::tls, ""));

  json withoutTitle = previewJson();
  withoutTitle.erase("title");
  json numericTitle = previewJson();
  numericTitle["title"] = 7;
  for (const std::string& body : {std::string("not JSON"), std::string(), withoutTitle.dump(), numericTitle.dump(),
                                  std::string("[]")}) {
    answer(body);
    const Result result = fetch(Reference::message(kMessageId));
    EXPECT_TRUE(errorOf<DecodingError>(result)) << body << ": " << describe(result);
  }
}

// The three answers are refused by a context revision change, a deleted record and status 500, in
// that order.
TEST_F(NotificationPreviewClientTest, TheAnswerIsCheckedBeforeItsBodyIsDecoded) {
  // A body that would fail the call gives nothing when an earlier check already refuses it.
  answer("not JSON");
  previewWire->onSend([this](const HttpRequest&) { context->revision = Uuid::random(); });
  expectNothing(fetch(Reference::message(kMessageId)));

  givenInstallation();
  previewWire->onSend([this](const HttpRequest&) { storedRecord.reset(); });
  answer("not JSON");
  expectNothing(fetch(Reference::message(kMessageId)));

  context = aPlainContext();
  // Clears the hook that deleted the record, so the status case rests on the status alone.
  previewWire->onSend({});
  previewWire->enqueue(Answer::json(500, "not JSON"));
  expectNothing(fetch(Reference::message(kMessageId)));
}

// A message preview is accepted only for the session's account compared exactly, a target kind of
// message in lower case and the asked message UUID in any letter case; the title may hold 120
// user-perceived characters and the body 240, and an empty or 2049-byte target identifier is
// refused. A null image is accepted.
TEST_F(NotificationPreviewClientTest, APreviewMustBelongToTheAccountAndTheMessageAskedFor) {
  const std::string emoji = "\U0001F469\u200D\U0001F4BB";  // one character of eleven bytes
  std::string emojiTitle;
  // 120 copies make a title of 120 characters in 1,320 bytes, so the limit is counted in
  // characters, not bytes.
  for (int i = 0; i < 120; ++i) emojiTitle += emoji;
  const struct {
    const char* name;
    std::function<void(json&)> change;
    bool previewed;
  } cases[] = {
      {"as asked", [](json&) {}, true},
      {"with an image of null", [](json& p) { p["image"] = nullptr; }, true},
      {"with a target identifier in upper case",
       [](json& p) { p["target"]["id"] = "5D0A9A6E-3C1B-4F7E-9A2D-1B2C3D4E5F60"; }, true},
      {"with a title of 120 emoji", [&](json& p) { p["title"] = emojiTitle; }, true},
      {"with a title of 120 emoji and one letter", [&](json& p) { p["title"] = emojiTitle + "a"; }, false},
      {"with a title of 121 letters", [](json& p) { p["title"] = std::string(121, 'a'); }, false},
      {"with a body of 240 letters", [](json& p) { p["body"] = std::string(240, 'b'); }, true},
      {"with a body of 241 letters", [](json& p) { p["body"] = std::string(241, 'b'); }, false},
      {"for another user", [](json& p) { p["account"]["id"] = "user-2"; }, false},
      {"for another workspace", [](json& p) { p["account"]["workspaceId"] = "workspace-2"; }, false},
      {"for the user in other letter case", [](json& p) { p["account"]["id"] = "USER-1"; }, false},
      {"opening a call", [](json& p) { p["target"]["kind"] = "call"; }, false},
      {"opening a kind in other letter case", [](json& p) { p["target"]["kind"] = "Message"; }, false},
      {"opening another message",
       [](json& p) { p["target"]["id"] = "5d0a9a6e-3c1b-4f7e-9a2d-1b2c3d4e5f61"; }, false},
      {"with an empty target identifier", [](json& p) { p["target"]["id"] = ""; }, false},
      {"with a target identifier of 2049 bytes", [](json& p) { p["target"]["id"] = std::string(2049, 'a'); }, false},
  };
  for (const auto& c : cases) {
    json preview = previewJson();
    c.change(preview);
    answer(preview.dump());
    const Result result = fetch(Reference::message(kMessageId));
    EXPECT_EQ(result.succeeded() && *result.value, c.previewed) << c.name << ": " << describe(result);
  }
}

// For a delivery the target kind is not compared, so a call target passes, but the delivery UUID,
// in any letter case, and the account must match. The expiry is checked when the answer arrives:
// after a 1,000 ms delay an expiry 1,001 ms ahead still has 1 ms left and passes, while one 1,000
// ms ahead has just lapsed.
TEST_F(NotificationPreviewClientTest, APreviewMustBelongToTheDeliveryAskedForWhileItLasts) {
  const struct {
    const char* name;
    std::function<void(json&)> change;
    double expiresAt;
    Duration answerDelay;
    bool previewed;
  } cases[] = {
      {"as asked", [](json&) {}, kNow + kDay, 0ms, true},
      {"opening a call", [](json& p) { p["target"]["kind"] = "call"; }, kNow + kDay, 0ms, true},
      {"with the delivery identifier in lower case",
       [](json& p) { p["deliveryId"] = "8c4f2b1a-6d3e-4f5a-9b8c-7d6e5f4a3b2c"; }, kNow + kDay, 0ms, true},
      {"for another delivery", [](json& p) { p["deliveryId"] = "8C4F2B1A-6D3E-4F5A-9B8C-7D6E5F4A3B2D"; },
       kNow + kDay, 0ms, false},
      {"for another account", [](json& p) { p["account"]["workspaceId"] = "workspace-2"; }, kNow + kDay, 0ms,
       false},
      {"arriving just before the delivery expires", [](json&) {}, kNow + 1'001, 1'000ms, true},
      {"arriving as the delivery expires", [](json&) {}, kNow + 1'000, 1'000ms, false},
  };
  for (const auto& c : cases) {
    // Earlier delayed cases moved the virtual clock on, so each case resets it to kNow.
    executor.virtualClock().setWallMilliseconds(kNow);
    json preview = previewJson();
    c.change(preview);
    previewWire->enqueue(Answer::json(200, preview.dump()).delay(c.answerDelay));
    // Passing the delay lets fetch move virtual time on so the delayed answer can arrive.
    const Result result = fetch(Reference::delivery(aDelivery(c.expiresAt)), c.answerDelay);
    EXPECT_EQ(result.succeeded() && *result.value, c.previewed) << c.name << ": " << describe(result);
  }
}

// Cancellation

// A transport whose answer is all there at once: nothing suspends while the body is read, so
// only the client's own checks can notice that its task was cancelled.
struct ImmediateWire {
  // Body pieces in order, handed out one per read.
  std::vector<std::string> chunks;
  std::size_t chunksRead = 0;
  // Set when the exchange is cancelled.
  bool cancelled = false;
  // Runs as the head and as each chunk is handed over, with the number of chunks read so far.
  std::function<void(std::size_t)> onRead;
};

// Hands out the next chunk without suspending and nullopt once all are read; onRead sees the count
// including this chunk, so a cancel from it happens with the chunk already taken.
Task<std::optional<std::string>> readImmediately(std::shared_ptr<ImmediateWire> wire) {
  if (wire->chunksRead == wire->chunks.size()) co_return std::nullopt;
  const std::string chunk = wire->chunks[wire->chunksRead++];
  if (wire->onRead) wire->onRead(wire->chunksRead);
  co_return chunk;
}

// A 200 application/json exchange over the wire's chunks; cancel only records that it was called.
class ImmediateExchange final : public HttpExchange {
 public:
  explicit ImmediateExchange(std::shared_ptr<ImmediateWire> wire) : wire_(std::move(wire)) {
    head_.status = 200;
    head_.mediaType = "application/json";
  }
  const HttpResponseHead& head() const override { return head_; }
  Task<std::optional<std::string>> nextChunk() override { return readImmediately(wire_); }
  void cancel() override { wire_->cancelled = true; }

 private:
  std::shared_ptr<ImmediateWire> wire_;
  HttpResponseHead head_;
};

Task<std::unique_ptr<HttpExchange>> sendImmediately(std::shared_ptr<ImmediateWire> wire) {
  // onRead(0) runs before the exchange exists, so a cancel triggered there happens before the
  // client has seen the head.
  if (wire->onRead) wire->onRead(0);
  co_return std::make_unique<ImmediateExchange>(wire);
}

class ImmediateTransport final : public HttpTransport {
 public:
  explicit ImmediateTransport(std::shared_ptr<ImmediateWire> wire) : wire_(std::move(wire)) {}
  Task<std::unique_ptr<HttpExchange>> send(HttpRequest) override { return sendImmediately(wire_); }

 private:
  std::shared_ptr<ImmediateWire> wire_;
};

// Cancellation is noticed only when the buffered body reaches a multiple of 4,096 bytes, zero
// included, so reading goes on until such a boundary falls inside or at the start of a chunk; the
// call then ends with Cancelled and the exchange is cancelled.
TEST_F(NotificationPreviewClientTest, ACancelledCallStopsReadingAtTheNext4096ByteBoundary) {
  const struct {
    const char* name;
    std::size_t chunkSize;
    std::size_t cancelAfterChunks;
    std::size_t chunksRead;
  } cases[] = {
      // The empty buffer is a boundary: the first byte is never taken.
      {"cancelled before the head", 1000, 0, 1},
      // 2,000 bytes held; the check at 4,096 falls inside the fifth chunk.
      {"cancelled with the second chunk", 1000, 2, 5},
      // 4,096 bytes held: the chunk's first byte is checked.
      {"cancelled with a chunk starting on a boundary", 4096, 2, 2},
  };
  for (const auto& c : cases) {
    auto wire = std::make_shared<ImmediateWire>();
    const std::string body = previewBodyOfSize(40'000);
    // Cuts the 40,000-byte body into pieces of chunkSize bytes, the last one shorter when the size
    // does not divide it.
    for (std::size_t at = 0; at < body.size(); at += c.chunkSize) wire->chunks.push_back(body.substr(at, c.chunkSize));
    std::optional<test::Started<std::optional<NotificationPreview>>> started;
    // Cancels the running call when the read count reaches cancelAfterChunks; started is filled
    // before the executor runs.
    wire->onRead = [&started, &c](std::size_t read) {
      if (read == c.cancelAfterChunks) started->cancel();
    };
    auto preview = NotificationPreviewClient::make(reader(), renewal, std::make_shared<ImmediateTransport>(wire));
    started.emplace(executor, preview->preview(Reference::message(kMessageId)));
    executor.runUntilIdle();

    ASSERT_TRUE(started->finished()) << c.name;
    EXPECT_TRUE(errorOf<Cancelled>(started->outcome())) << c.name << ": " << describe(started->outcome());
    EXPECT_EQ(wire->chunksRead, c.chunksRead) << c.name;
    EXPECT_TRUE(wire->cancelled) << c.name;
  }
}

// Transports

class RecordingFactory final : public HttpTransportFactory {
 public:
  explicit RecordingFactory(ManualExecutor& executor) : executor_(executor) {}

  // Each transport takes the next queued answer, if any, and is kept as a weak pointer so the test
  // can check it is destroyed after its call; the limits asked for are recorded in order.
  std::shared_ptr<HttpTransport> makeTransport(HttpTransport::Limits limits) override {
    auto transport = std::make_shared<FakeTransport>(executor_, limits);
    if (!answers.empty()) {
      transport->enqueue(answers.front());
      answers.erase(answers.begin());
    }
    made.push_back(transport);
    limitsAsked.push_back(limits);
    return transport;
  }

  std::vector<Answer> answers;
  std::vector<std::weak_ptr<FakeTransport>> made;
  std::vector<HttpTransport::Limits> limitsAsked;

 private:
  ManualExecutor& executor_;
};

// Each preview call asks the factory for a new transport with an idle time-out of 6 s and a total
// deadline of 8 s. The second answer stays silent for 7 s, so that call fails with a timeout at 6
// s: pending at 5,999 ms, finished 1 ms later.
TEST_F(NotificationPreviewClientTest, EachCallHasATransportOfItsOwnWithThePreviewLimits) {
  auto factory = std::make_shared<RecordingFactory>(executor);
  factory->answers.push_back(Answer::json(200, previewJson().dump()));
  // Silent for longer than the idle time-out.
  factory->answers.push_back(Answer::json(200, previewJson().dump()).delay(7s));
  auto preview = NotificationPreviewClient::make(reader(), renewal, factory);

  auto first = test::start(executor, preview->preview(Reference::message(kMessageId)));
  executor.runUntilIdle();
  ASSERT_TRUE(first.finished());
  expectPreview(first.outcome());

  auto second = test::start(executor, preview->preview(Reference::message(kMessageId)));
  executor.runUntilIdle();
  executor.advance(5'999ms);
  EXPECT_FALSE(second.finished());
  executor.advance(1ms);
  ASSERT_TRUE(second.finished());
  EXPECT_EQ(errorOf<TransportError>(second.outcome()), TransportError(TransportError::Kind::timeout, ""));

  ASSERT_EQ(factory->made.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(factory->limitsAsked[i].idleTimeout, 6s);
    EXPECT_EQ(factory->limitsAsked[i].totalDeadline, 8s);
    // The call's transport goes away with the call.
    EXPECT_TRUE(factory->made[i].expired()) << i;
  }
}

}  // namespace
}  // namespace halvo
