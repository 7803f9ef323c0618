/*
 * Tests InstallationRenewalClient over a MemoryKeychain-backed InstallationRenewalStore and a
 * FakeTransport, both driven by one ManualExecutor whose clock moves only when a test advances it.
 * The stored InstallationState is the state they share: refresh reads it, decides whether a
 * request is due, writes a pending operation before sending, then adopts the answer, deletes the
 * record on refusal or stores a 5-second back-off. prepare creates or merges the record when a
 * session is linked, and revoke marks it revoking before its request and deletes it once
 * confirmed. Tests read and write the raw keychain item to set up and inspect each state.
 */
#include "shared/installation_renewal_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/decoding_error.h"
#include "base/json.h"
#include "base/manual_executor.h"
#include "installation_state_builder.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "shared/halvo_origins.h"
#include "support/fake_transport.h"
#include "support/memory_keychain.h"
#include "support/run_task.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Answer;
using test::aRecord;
using test::FakeTransport;
using test::MemoryKeychain;
using Op = MemoryKeychain::Operation;

// The keychain item the store keeps its record under; tests put and read its bytes directly, so
// setup and checks bypass the client.
const KeychainQuery kStateItem{KeychainSchema::shared, "com.vantrel.Halvo.installation-renewal", "state",
                               "com.vantrel.Halvo.shared"};
// Endpoints are the record origin followed by a fixed path;
// TheEndpointPathReplacesAnyPathOfTheOrigin shows that an origin's own path is dropped.
const std::string kRefreshUrl = std::string(test::kRecordOrigin) + "/api/halvo/native/v1/session/refresh";
const std::string kRevokeUrl = std::string(test::kRecordOrigin) + "/api/halvo/native/v1/session/revoke";

// Makes the current web origin `origin` for the test, and a plain one again afterwards.
void useOrigin(std::optional<std::string> origin) {
  // A new environment each time, so "no origin" means the variable is simply absent rather than
  // cleared.
  auto environment = std::make_shared<MapEnvironment>();
  if (origin) environment->set("HALVO_ORIGIN", *origin);
  HalvoOrigins::configure(environment, Bundle::load("/nonexistent-bundle"));
}

// The session the server hands back for `record`: same account, installation and absolute lapse
// time, new tokens (told apart by `mark`), fresh for 15 minutes.
NativeSession renewedSession(const InstallationState& record, double now, char mark = 'n') {
  // Starting from the record's session keeps identity, installation, protocol and
  // absoluteExpiresAt, which the client checks against the record. Times are in milliseconds:
  // 900,000 is 15 minutes to expiry, 600,000 makes a refresh due after 10 minutes, and 86,400,000
  // gives 24 hours of idle life.
  NativeSession session = record.session;
  session.token = "at_" + std::string(40, mark);
  session.expiresAt = now + 900'000.0;
  session.renewal->refreshToken = "rt_" + std::string(45, mark);
  session.renewal->idleExpiresAt = now + 86'400'000.0;
  session.renewal->refreshAfter = now + 600'000.0;
  return session;
}

std::string bodyOf(const NativeSession& session) { return serializePlain(session.toJson()); }

// A JSON object of exactly `size` bytes that decodes as `session` (the padding member is unknown).
std::string paddedBody(const NativeSession& session, std::size_t size) {
  // The body is built twice: once with an empty padding member to measure everything else, then
  // with size - base padding bytes, so a session whose plain JSON is 400 bytes reaches 65,536 with
  // 65,136 'p's. size must be at least base, since the size_t subtraction would otherwise wrap;
  // the EXPECT catches any other mismatch.
  json object = session.toJson();
  object["padding"] = "";
  const std::size_t base = serializePlain(object).size();
  object["padding"] = std::string(size - base, 'p');
  std::string body = serializePlain(object);
  EXPECT_EQ(body.size(), size);
  return body;
}

// What a failed task threw, for assertions and messages.
std::string describe(const std::exception_ptr& error) {
  // A null pointer means the task succeeded, so nothing is rethrown.
  if (!error) return "no error";
  // Specific types are caught before std::exception so each keeps its own text, with kind, status
  // and code where present.
  try {
    std::rethrow_exception(error);
  } catch (const RenewalFailure& failure) {
    std::string text = "RenewalFailure " + std::to_string(static_cast<int>(failure.kind()));
    if (failure.status()) text += " status " + std::to_string(*failure.status());
    if (failure.code()) text += " code " + *failure.code();
    return text;
  } catch (const TransportError& transport) {
    return "TransportError " + std::to_string(static_cast<int>(transport.kind()));
  } catch (const DecodingError&) {
    return "DecodingError";
  } catch (const Cancelled&) {
    return "Cancelled";
  } catch (const std::exception& other) {
    return std::string("other: ") + other.what();
  }
}

// True only when the stored exception is an E or derives from one; null and every other type give
// false.
template <class E>
bool threw(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Each test starts with kRecordOrigin current, so records from aRecord() pass the origin check,
// and ends with no origin set. Members are built in declaration order, so the store comes after
// the keychain and environment it is given, and the client after the store and transport; tests
// needing a clean transport replace transport and client together.
class InstallationRenewalClientTest : public ::testing::Test {
 protected:
  void SetUp() override { useOrigin(test::kRecordOrigin); }
  void TearDown() override { useOrigin(std::nullopt); }

  // The manual clock moves only through executor.advance, so now() stays fixed within a step and
  // back-off times compare exactly.
  double now() const { return executor.clock().nowMilliseconds(); }

  void storeRecord(const InstallationState& record) { keychain.put(kStateItem, record.encode()); }

  // The record as stored, decoded without the store's checks.
  std::optional<InstallationState> stored() const {
    // Reads the raw item: nullopt when absent, otherwise the decoded record even where the store
    // itself would refuse it.
    const auto bytes = keychain.item(kStateItem);
    if (!bytes) return std::nullopt;
    return InstallationState::decode(*bytes);
  }

  Outcome<InstallationState> refresh(std::optional<Uuid> epoch = std::nullopt, bool force = false,
                                     std::optional<std::string> rejectedToken = std::nullopt) {
    return test::runTask(executor, client->refresh(epoch, force, std::move(rejectedToken)));
  }

  Outcome<void> revoke(Uuid epoch, bool remote) { return test::runTask(executor, client->revoke(epoch, remote)); }

  ManualExecutor executor;
  MemoryKeychain keychain;
  MapEnvironment environment;
  std::shared_ptr<InstallationRenewalStore> store = std::make_shared<InstallationRenewalStore>(
      keychain, environment,
      InstallationRenewalStore::Configuration{"com.vantrel.Halvo", "com.vantrel.Halvo.shared", std::nullopt});
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(executor);
  std::shared_ptr<InstallationRenewalClient> client = InstallationRenewalClient::make(store, transport);
};

// --- refresh: when a request is needed ---------------------------------------------------------

TEST_F(InstallationRenewalClientTest, AFreshSessionIsAnsweredWithoutARequestUnlessForcedOrDue) {
  // Each case changes a fresh aRecord() and says whether refresh must send. A request is due when
  // refreshAfter or expiresAt is at or before now. Force sends only when no refused token is given
  // or it equals the stored token; a different one means the session already moved on. A refused
  // token without force, or a back-off already past, changes nothing.
  struct Case {
    const char* name;
    std::function<void(InstallationState&, double now)> change;
    bool force;
    std::optional<std::string> rejectedToken;
    bool sends;
  };
  const std::string storedToken = aRecord().session.token;
  const std::vector<Case> cases = {
      {"fresh, not forced", [](InstallationState&, double) {}, false, std::nullopt, false},
      {"forced without a refused token", [](InstallationState&, double) {}, true, std::nullopt, true},
      {"forced by the stored token", [](InstallationState&, double) {}, true, storedToken, true},
      {"forced by a token already replaced", [](InstallationState&, double) {}, true, "at_" + std::string(40, 'o'),
       false},
      {"a refused token alone does not force", [](InstallationState&, double) {}, false, storedToken, false},
      {"due: refreshAfter in the past", [](InstallationState& r, double now) { r.session.renewal->refreshAfter = now - 1; },
       false, std::nullopt, true},
      {"due: refreshAfter equal to now", [](InstallationState& r, double now) { r.session.renewal->refreshAfter = now; },
       false, std::nullopt, true},
      {"access token expired exactly now", [](InstallationState& r, double now) { r.session.expiresAt = now; }, false,
       std::nullopt, true},
      {"a back-off that has passed does not matter",
       [](InstallationState& r, double now) { r.retryAfter = now - 1; }, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallationState record = aRecord();
    c.change(record, now());
    storeRecord(record);
    const std::size_t before = transport->requests().size();
    // An answer is queued in every case, so a case that sends nothing leaves it unused.
    transport->enqueue(Answer::json(200, bodyOf(renewedSession(record, now()))));

    auto outcome = refresh(std::nullopt, c.force, c.rejectedToken);
    ASSERT_TRUE(outcome.succeeded()) << describe(outcome.error);
    EXPECT_EQ(transport->requests().size() - before, c.sends ? 1u : 0u);
    // The clock doesn't move, so a sent case must adopt exactly the session rebuilt here with the
    // same now().
    EXPECT_EQ(outcome.value->session, c.sends ? renewedSession(record, now()) : record.session);
    EXPECT_EQ(stored(), outcome.value);
    if (!c.sends) {
      // Nothing was written when nothing was asked.
      EXPECT_EQ(stored(), record);
      // The unused answer would otherwise be served to the next case's request, so transport and
      // client are replaced together.
      transport = std::make_shared<FakeTransport>(executor);
      client = InstallationRenewalClient::make(store, transport);
    }
  }
}

TEST_F(InstallationRenewalClientTest, ASuccessfulRefreshSettlesTheRecord) {
  InstallationState record = aRecord();
  record.session.renewal->refreshAfter = now() - 1;
  storeRecord(record);
  const NativeSession renewed = renewedSession(record, now());
  transport->enqueue(Answer::json(200, bodyOf(renewed)));

  // Passing the record's own epoch lets the refresh go ahead; another epoch is refused, as
  // RefreshRefusesRecordsItMayNotTouch shows.
  auto outcome = refresh(record.epoch);
  ASSERT_TRUE(outcome.succeeded()) << describe(outcome.error);

  InstallationState expected = record;
  expected.session = renewed;
  EXPECT_EQ(outcome.value, expected);  // same epoch, origin, device and previews; no operation left
  EXPECT_EQ(stored(), expected);
}

TEST_F(InstallationRenewalClientTest, TheOperationIsStoredBeforeItsRequestIsSent) {
  InstallationState record = aRecord();
  record.session.renewal->refreshAfter = now();
  storeRecord(record);
  std::optional<InstallationState> onTheWire;
  // The hook runs as the request goes out, so it captures what the keychain holds at that moment;
  // the operation must already be there.
  transport->onSend([this, &onTheWire](const HttpRequest&) { onTheWire = stored(); });
  transport->enqueue(Answer::json(200, bodyOf(renewedSession(record, now()))));

  ASSERT_TRUE(refresh().succeeded());

  ASSERT_TRUE(onTheWire && onTheWire->pending);
  const RenewalOperation& pending = *onTheWire->pending;
  // The operation carries the refresh token the request authorises with.
  EXPECT_EQ(pending.credential, record.session.renewal->refreshToken);
  ASSERT_TRUE(Uuid::parse(pending.requestId));
  // The request id is a UUID written in lower case, equal to its parsed value printed back.
  EXPECT_EQ(pending.requestId, Uuid::parse(pending.requestId)->lowerString());
  const auto sent = json::parse(*transport->requests().at(0).body);
  EXPECT_EQ(sent["requestId"], pending.requestId);
}

TEST_F(InstallationRenewalClientTest, APendingOperationIsResentUnchangedEvenWhenTheSessionLooksFresh) {
  InstallationState record = aRecord();  // fresh and not due
  // A stored operation whose id and credential differ from anything in the record's session.
  record.pending = RenewalOperation{"5e0c4d2a-1b3f-4e5d-8a7b-6c5d4e3f2a1b", "rt_" + std::string(45, 'q')};
  storeRecord(record);
  transport->enqueue(Answer::json(200, bodyOf(renewedSession(record, now()))));

  auto outcome = refresh();
  ASSERT_TRUE(outcome.succeeded()) << describe(outcome.error);
  ASSERT_EQ(transport->requests().size(), 1u);
  const HttpRequest& request = transport->requests()[0];
  EXPECT_EQ(json::parse(*request.body)["requestId"], "5e0c4d2a-1b3f-4e5d-8a7b-6c5d4e3f2a1b");
  // Authorization carries the pending operation's credential, not the record's refresh token, so
  // the resend is the same request the server may already have seen.
  EXPECT_EQ(request.headers.at(0), (std::pair<std::string, std::string>{"Authorization", "Bearer rt_" + std::string(45, 'q')}));
  // Once answered, the operation is cleared.
  EXPECT_FALSE(stored()->pending);
}

// --- the wire ----------------------------------------------------------------------------------

TEST_F(InstallationRenewalClientTest, RequestsCarryTheHeadersInOrderAndThePlainJsonBody) {
  InstallationState record = aRecord();
  record.session.renewal->refreshAfter = now() - 1;
  storeRecord(record);
  transport->enqueue(Answer::json(200, bodyOf(renewedSession(record, now()))));
  // The refresh is answered first, so the revoke authorises with the renewed refresh token, which
  // is why the expected credential below depends on the request.
  ASSERT_TRUE(refresh().succeeded());
  transport->enqueue(Answer::json(200, R"({"revoked":true})"));
  ASSERT_TRUE(revoke(record.epoch, true).succeeded());

  ASSERT_EQ(transport->requests().size(), 2u);
  const std::vector<std::pair<const char*, std::string>> kinds = {{"refresh", kRefreshUrl}, {"revoke", kRevokeUrl}};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].first);
    const HttpRequest& request = transport->requests()[i];
    const std::string requestId = json::parse(*request.body)["requestId"];
    const std::string credential =
        i == 0 ? record.session.renewal->refreshToken : renewedSession(record, now()).renewal->refreshToken;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, kinds[i].second);
    // Headers must match in this exact order; the identity header is the session identity as
    // compact JSON.
    const HttpHeaders expected = {
        {"Authorization", "Bearer " + credential},
        {"Origin", "https://app.halvo.example"},
        {"X-Halvo-Identity", R"({"id":"user-1","workspaceId":"workspace-1"})"},
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"Cache-Control", "no-store"},
    };
    EXPECT_EQ(request.headers, expected);
    // Both endpoints get the same four members, keys sorted and no spaces; only requestId differs
    // per operation.
    EXPECT_EQ(*request.body, R"({"bundleId":"com.vantrel.Halvo","deviceId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
                             R"("platform":"macos","requestId":")" +
                                 requestId + R"("})");
  }
}

TEST_F(InstallationRenewalClientTest, TheEndpointPathReplacesAnyPathOfTheOrigin) {
  // An origin with a port, a path and a query.
  const std::string origin = "https://app.halvo.example:8443/workspace/?q=1";
  useOrigin(origin);
  InstallationState record = aRecord();
  record.origin = origin;
  transport->enqueue(Answer::json(200, R"({"revoked":true})"));
  auto outcome = test::runTask(executor, client->send(record, "id", "cred", "revoke"));
  ASSERT_TRUE(outcome.succeeded()) << describe(outcome.error);
  // Only scheme, host and port are kept before the endpoint path.
  EXPECT_EQ(transport->requests().at(0).url, "https://app.halvo.example:8443/api/halvo/native/v1/session/revoke");
  // The Origin header, second in order, still carries the origin text exactly as stored.
  EXPECT_EQ(transport->requests().at(0).headers.at(1).second, origin);
}

// send compares the record's origin with the current one as exact text, so a trailing slash makes
// a different origin, and accepts only known operations; each refusal is reported as
// invalidResponse without a request.
TEST_F(InstallationRenewalClientTest, NothingIsSentForAnUnknownOriginOrOperation) {
  struct Case {
    const char* name;
    std::string origin;
    std::string operation;
  };
  const std::vector<Case> cases = {
      {"unknown operation", test::kRecordOrigin, "delete"},
      {"origin no longer current", "https://other.halvo.example", "refresh"},
      {"origin differing only by a trailing slash", std::string(test::kRecordOrigin) + "/", "refresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallationState record = aRecord();
    record.origin = c.origin;
    auto outcome = test::runTask(executor, client->send(record, "id", "cred", c.operation));
    EXPECT_EQ(RenewalFailure::from(outcome.error), RenewalFailure::invalidResponse()) << describe(outcome.error);
  }
  EXPECT_TRUE(transport->requests().empty());
}

// --- refresh: answers and their transitions ----------------------------------------------------

enum class Left { deleted, backingOff, pendingWithoutBackOff };

// A row for AnswersDriveTheRecordToItsNextState: answer is built from the record and current time,
// error checks what refresh failed with, and left is the state the record must be in afterwards.
struct AnswerCase {
  const char* name;
  std::function<Answer(const InstallationState& record, double now)> answer;
  std::function<bool(const std::exception_ptr&)> error;
  Left left;
};

// Builds a predicate that converts the error with RenewalFailure::from and compares the result
// with expected as a whole.
std::function<bool(const std::exception_ptr&)> is(RenewalFailure expected) {
  return [expected](const std::exception_ptr& error) { return RenewalFailure::from(error) == expected; };
}

TEST_F(InstallationRenewalClientTest, AnswersDriveTheRecordToItsNextState) {
  // Refusals, 401, 403 and 428 with or without a string code, delete the record. Other statuses,
  // redirects (not followed), a 200 whose media type is not exactly application/json, and
  // transport failures keep the operation pending under a 5-second back-off. A 200 that fails to
  // decode, or names another installation, account, absolute lapse or protocol, or is idle-lapsed
  // or has a bad token, keeps the operation pending without back-off and the old session.
  const std::vector<AnswerCase> cases = {
      {"401 with a code deletes the record",
       [](auto&, double) { return Answer::json(401, R"({"code":"refresh_reused","detail":1})"); },
       is(RenewalFailure::rejected(401, "refresh_reused")), Left::deleted},
      {"403 without a body", [](auto&, double) { return Answer::empty(403); }, is(RenewalFailure::rejected(403)),
       Left::deleted},
      {"428 whose code is not a string", [](auto&, double) { return Answer::json(428, R"({"code":7})"); },
       is(RenewalFailure::rejected(428)), Left::deleted},
      {"401 with a body that is not JSON", [](auto&, double) { return Answer::text(401, "<html>"); },
       is(RenewalFailure::rejected(401)), Left::deleted},
      {"400 backs off", [](auto&, double) { return Answer::json(400, R"({"code":"bad_request"})"); },
       is(RenewalFailure::unavailable(400)), Left::backingOff},
      {"302 is not followed",
       [](auto&, double) { return Answer::empty(302).header("Location", "https://app.halvo.example/elsewhere"); },
       is(RenewalFailure::unavailable(302)), Left::backingOff},
      {"another 2xx", [](auto&, double) { return Answer::empty(204); }, is(RenewalFailure::unavailable(204)),
       Left::backingOff},
      {"503", [](auto&, double) { return Answer::json(503, "{}"); }, is(RenewalFailure::unavailable(503)),
       Left::backingOff},
      {"409 without a newer stored session", [](auto&, double) { return Answer::json(409, "{}"); },
       is(RenewalFailure::unavailable(409)), Left::backingOff},
      {"200 of another media type",
       [](auto& r, double now) { return Answer::text(200, bodyOf(renewedSession(r, now)), "text/plain"); },
       is(RenewalFailure::invalidResponse()), Left::backingOff},
      {"200 with a media type of another case",
       [](auto& r, double now) { return Answer::text(200, bodyOf(renewedSession(r, now)), "Application/JSON"); },
       is(RenewalFailure::invalidResponse()), Left::backingOff},
      {"200 without a media type",
       [](auto& r, double now) { return Answer::json(200, bodyOf(renewedSession(r, now))).mediaType(""); },
       is(RenewalFailure::invalidResponse()), Left::backingOff},
      {"transport time-out", [](auto&, double) { return Answer::error(TransportError::Kind::timeout); },
       [](const std::exception_ptr& e) { return threw<TransportError>(e); }, Left::backingOff},
      {"the body breaks off",
       [](auto& r, double now) {
         // A valid JSON body whose transport fails after zero chunks, so none of it is read.
         return Answer::json(200, bodyOf(renewedSession(r, now))).failAfterChunks(0, TransportError::Kind::other);
       },
       [](const std::exception_ptr& e) { return threw<TransportError>(e); }, Left::backingOff},
      {"undecodable session", [](auto&, double) { return Answer::json(200, R"({"token":5})"); },
       [](const std::exception_ptr& e) { return threw<DecodingError>(e); }, Left::pendingWithoutBackOff},
      {"not JSON at all", [](auto&, double) { return Answer::json(200, "renewed"); },
       [](const std::exception_ptr& e) { return threw<DecodingError>(e); }, Left::pendingWithoutBackOff},
      {"another installation",
       [](auto& r, double now) {
         NativeSession s = renewedSession(r, now);
         // Only the installation id changes, so the answer belongs to another installation.
         s.renewal->installationId = Uuid::random();
         return Answer::json(200, bodyOf(s));
       },
       is(RenewalFailure::invalidResponse()), Left::pendingWithoutBackOff},
      {"another account",
       [](auto& r, double now) {
         NativeSession s = renewedSession(r, now);
         s.identity.workspaceId = "workspace-2";
         return Answer::json(200, bodyOf(s));
       },
       is(RenewalFailure::invalidResponse()), Left::pendingWithoutBackOff},
      {"a moved absolute lapse time",
       [](auto& r, double now) {
         NativeSession s = renewedSession(r, now);
         s.renewal->absoluteExpiresAt += 1;
         return Answer::json(200, bodyOf(s));
       },
       is(RenewalFailure::invalidResponse()), Left::pendingWithoutBackOff},
      {"no renewal in the session",
       [](auto& r, double now) {
         NativeSession s = renewedSession(r, now);
         s.renewal.reset();
         return Answer::json(200, bodyOf(s));
       },
       is(RenewalFailure::invalidResponse()), Left::pendingWithoutBackOff},
      {"a renewal of another protocol",
       [](auto& r, double now) {
         NativeSession s = renewedSession(r, now);
         s.renewal->protocol = "halvo-installation-renewal-v2";
         return Answer::json(200, bodyOf(s));
       },
       is(RenewalFailure::invalidResponse()), Left::pendingWithoutBackOff},
      {"a renewal that has lapsed when idle",
       [](auto& r, double now) {
         NativeSession s = renewedSession(r, now);
         // An idle lapse equal to now already counts as lapsed.
         s.renewal->idleExpiresAt = now;
         return Answer::json(200, bodyOf(s));
       },
       is(RenewalFailure::invalidResponse()), Left::pendingWithoutBackOff},
      {"an invalid session token",
       [](auto& r, double now) {
         NativeSession s = renewedSession(r, now);
         s.token = "short";
         return Answer::json(200, bodyOf(s));
       },
       is(RenewalFailure::invalidResponse()), Left::pendingWithoutBackOff},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty keychain and a new transport and client, so a record deleted
    // or backed off by the previous case can't leak in.
    keychain = MemoryKeychain();
    transport = std::make_shared<FakeTransport>(executor);
    client = InstallationRenewalClient::make(store, transport);
    InstallationState record = aRecord();
    record.session.renewal->refreshAfter = now() - 1;
    storeRecord(record);
    transport->enqueue(c.answer(record, now()));

    auto outcome = refresh();
    EXPECT_TRUE(c.error(outcome.error)) << describe(outcome.error);
    // Exactly one request: a redirect isn't followed and a failure isn't retried within the same
    // call.
    EXPECT_EQ(transport->requests().size(), 1u);  // nothing followed, nothing repeated
    const auto after = stored();
    switch (c.left) {
      case Left::deleted:
        EXPECT_FALSE(after);
        break;
      case Left::backingOff:
        ASSERT_TRUE(after);
        EXPECT_TRUE(after->pending);
        // The clock didn't move, so the back-off ends exactly 5,000 ms after the failure.
        EXPECT_EQ(after->retryAfter, now() + 5000);
        EXPECT_EQ(after->session, record.session);
        break;
      case Left::pendingWithoutBackOff:
        ASSERT_TRUE(after);
        EXPECT_TRUE(after->pending);
        EXPECT_FALSE(after->retryAfter);
        EXPECT_EQ(after->session, record.session);
        break;
    }
  }
}

TEST_F(InstallationRenewalClientTest, BackOffHoldsForFiveSecondsThenTheSameOperationIsRepeated) {
  InstallationState record = aRecord();
  record.session.renewal->refreshAfter = now() - 1;
  storeRecord(record);
  transport->enqueue(Answer::error(TransportError::Kind::connect));
  ASSERT_TRUE(threw<TransportError>(refresh().error));
  // The stored operation is kept to compare the repeated request with it.
  const RenewalOperation first = *stored()->pending;

  // At 4,999 ms after the failure the back-off, which ends at 5,000 ms, still holds.
  executor.advance(4999ms);
  auto early = refresh();
  // A refresh during the back-off fails at once with unavailable(429) and sends nothing.
  EXPECT_EQ(RenewalFailure::from(early.error), RenewalFailure::unavailable(429)) << describe(early.error);
  EXPECT_EQ(transport->requests().size(), 1u);
  // retryAfter was failure + 5000 and now is failure + 4999, so it still reads now() + 1.
  EXPECT_EQ(stored()->retryAfter, now() + 1);  // nothing written

  // At exactly 5,000 ms the back-off has ended: a retryAfter equal to now lets the request go.
  executor.advance(1ms);
  transport->enqueue(Answer::json(200, bodyOf(renewedSession(record, now()))));
  auto later = refresh();
  ASSERT_TRUE(later.succeeded()) << describe(later.error);
  ASSERT_EQ(transport->requests().size(), 2u);
  // The repeat sends the same body and headers, so the server sees the same request id and
  // credential.
  EXPECT_EQ(transport->requests()[1].body, transport->requests()[0].body);
  EXPECT_EQ(transport->requests()[1].headers, transport->requests()[0].headers);
  EXPECT_EQ(json::parse(*transport->requests()[1].body)["requestId"], first.requestId);
  EXPECT_FALSE(stored()->pending);
  // Success clears both the pending operation and the back-off.
  EXPECT_FALSE(stored()->retryAfter);
}

TEST_F(InstallationRenewalClientTest, ACancelledRequestStillSavesItsBackOff) {
  InstallationState record = aRecord();
  record.session.renewal->refreshAfter = now() - 1;
  storeRecord(record);
  // The answer is held back for 3 s, so the request is still in flight when cancelled after 1 s.
  transport->enqueue(Answer::json(200, bodyOf(renewedSession(record, now()))).delay(3s));

  auto started = test::start(executor, client->refresh(std::nullopt, false, std::nullopt));
  executor.advance(1s);
  ASSERT_FALSE(started.finished());
  // Cancelling only asks; runUntilIdle then lets the task unwind on the executor.
  started.cancel();
  executor.runUntilIdle();

  ASSERT_TRUE(started.finished());
  EXPECT_TRUE(threw<Cancelled>(started.outcome().error)) << describe(started.outcome().error);
  // The transport saw its first request cancelled.
  EXPECT_TRUE(transport->wasCancelled(0));
  const auto after = stored();
  ASSERT_TRUE(after && after->pending);
  // The back-off is saved even though the task ended with Cancelled, 5,000 ms after now, which is
  // 1 s after the start.
  EXPECT_EQ(after->retryAfter, now() + 5000);
}

TEST_F(InstallationRenewalClientTest, AnswersUpToTheCapAreReadAndLargerOnesStoppedAtOnce) {
  // endsAfter is how far the clock must move after the first chunk for the task to have finished.
  struct Case {
    const char* name;
    std::size_t size;
    bool declared;
    Duration endsAfter;  // chunks arrive 1 s apart
  };
  // The cap is 65,536 bytes. A declared 65,536-byte body comes in four 16 KiB chunks, the last at
  // 3 s. Without a declared length the body comes as 65,000 bytes then the rest, so the chunk at 1
  // s settles it: 536 more bytes reach the cap exactly, 537 cross it. A declared 65,537 is refused
  // from the head before any chunk.
  const std::vector<Case> cases = {
      {"65,536 bytes declared", 65536, true, 3s},         // four chunks of 16 KiB
      {"65,536 bytes of unknown length", 65536, false, 1s},
      {"65,537 bytes declared", 65537, true, 0s},         // refused by its head
      {"65,537 bytes of unknown length", 65537, false, 1s},  // refused by the byte that overflows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keychain = MemoryKeychain();
    transport = std::make_shared<FakeTransport>(executor);
    client = InstallationRenewalClient::make(store, transport);
    InstallationState record = aRecord();
    record.session.renewal->refreshAfter = now() - 1;
    storeRecord(record);
    const NativeSession renewed = renewedSession(record, now());
    const std::string body = paddedBody(renewed, c.size);
    Answer answer = Answer::json(200, body).delayBetweenChunks(1s);
    // Without a declared length, the cap is reached in the second chunk, and more would follow.
    if (!c.declared) answer.chunked({body.substr(0, 65000), body.substr(65000), std::string(10, ' ')});
    // For 65,536 bytes the ten trailing spaces would cross the cap, so only the two body chunks
    // are sent.
    if (!c.declared && c.size == 65536) answer.chunked({body.substr(0, 65000), body.substr(65000)});
    transport->enqueue(std::move(answer));

    auto started = test::start(executor, client->refresh(std::nullopt, false, std::nullopt));
    // runUntilIdle delivers the head and the first chunk before the clock moves.
    executor.runUntilIdle();
    executor.advance(c.endsAfter);
    ASSERT_TRUE(started.finished());
    auto& outcome = started.outcome();
    if (c.size == 65536) {
      ASSERT_TRUE(outcome.succeeded()) << describe(outcome.error);
      EXPECT_EQ(outcome.value->session, renewed);
      EXPECT_FALSE(stored()->pending);
    } else {
      EXPECT_EQ(RenewalFailure::from(outcome.error), RenewalFailure::invalidResponse()) << describe(outcome.error);
      // Crossing the cap cancels the request instead of reading on.
      EXPECT_TRUE(transport->wasCancelled(0));
      EXPECT_EQ(stored()->retryAfter, now() + 5000);
    }
  }
}

// Only the declared length is over the cap; the body itself is small, so the refusal comes from
// the head alone.
TEST_F(InstallationRenewalClientTest, ADeclaredLengthOverTheCapIsRefusedBeforeAnyBodyIsRead) {
  InstallationState record = aRecord();
  record.session.renewal->refreshAfter = now() - 1;
  storeRecord(record);
  transport->enqueue(Answer::json(200, bodyOf(renewedSession(record, now()))).declaredLength(65537));

  auto outcome = refresh();
  EXPECT_EQ(RenewalFailure::from(outcome.error), RenewalFailure::invalidResponse()) << describe(outcome.error);
  EXPECT_TRUE(transport->wasCancelled(0));
  EXPECT_EQ(stored()->retryAfter, now() + 5000);
}

TEST_F(InstallationRenewalClientTest, A409IsSettledByASessionTheOtherProgramStoredMeanwhile) {
  InstallationState record = aRecord();
  record.session.renewal->refreshAfter = now() - 1;
  storeRecord(record);
  InstallationState other = record;
  other.session = renewedSession(record, now(), 'x');
  // The hook stores another program's renewed session while the request is out; the 409 is then
  // settled by adopting that session.
  transport->onSend([this, &other](const HttpRequest&) { storeRecord(other); });
  transport->enqueue(Answer::json(409, R"({"code":"operation_conflict"})"));

  auto outcome = refresh();
  ASSERT_TRUE(outcome.succeeded()) << describe(outcome.error);
  EXPECT_EQ(outcome.value, other);
  EXPECT_EQ(stored(), other);  // no back-off written over it
}

TEST_F(InstallationRenewalClientTest, A409BacksOffWhenTheStoredSessionSettlesNothing) {
  // Each case spoils one condition the stored session must meet to settle a 409: a token other
  // than the one the request started from, the same epoch, no pending operation and an expiry
  // after now.
  struct Case {
    const char* name;
    std::function<void(InstallationState& other, double now)> change;
  };
  const std::vector<Case> cases = {
      {"the same token as before", [](InstallationState& o, double) { o.session.token = aRecord().session.token; }},
      {"another epoch", [](InstallationState& o, double) { o.epoch = Uuid::random(); }},
      {"still pending", [](InstallationState& o, double) { o.pending = RenewalOperation{"a", "b"}; }},
      {"expired exactly now", [](InstallationState& o, double now) { o.session.expiresAt = now; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport = std::make_shared<FakeTransport>(executor);
    client = InstallationRenewalClient::make(store, transport);
    InstallationState record = aRecord();
    record.session.renewal->refreshAfter = now() - 1;
    storeRecord(record);
    InstallationState other = record;
    other.session = renewedSession(record, now(), 'x');
    c.change(other, now());
    // other is captured by copy, since the local ends with the iteration while the transport keeps
    // the callback.
    transport->onSend([this, other](const HttpRequest&) { storeRecord(other); });
    transport->enqueue(Answer::json(409, "{}"));

    auto outcome = refresh();
    EXPECT_EQ(RenewalFailure::from(outcome.error), RenewalFailure::unavailable(409)) << describe(outcome.error);
    EXPECT_EQ(stored()->retryAfter, now() + 5000);
  }
}

// The first answer expires exactly now, which counts as expired, so the client sends one more
// refresh under a new operation; the second answer is older still, and the call gives up with
// unavailable(503).
TEST_F(InstallationRenewalClientTest, AnExpiredRenewalIsRenewedOnceMoreThenGivesUpWith503) {
  InstallationState record = aRecord();
  record.session.renewal->refreshAfter = now() - 1;
  storeRecord(record);
  NativeSession firstExpired = renewedSession(record, now(), 'a');
  firstExpired.expiresAt = now();
  NativeSession secondExpired = renewedSession(record, now(), 'b');
  secondExpired.expiresAt = now() - 1;
  transport->enqueue(Answer::json(200, bodyOf(firstExpired)));
  transport->enqueue(Answer::json(200, bodyOf(secondExpired)));

  auto outcome = refresh();
  EXPECT_EQ(RenewalFailure::from(outcome.error), RenewalFailure::unavailable(503)) << describe(outcome.error);
  ASSERT_EQ(transport->requests().size(), 2u);
  // The second request is a new operation with the refresh token of the first answer.
  const auto firstId = json::parse(*transport->requests()[0].body)["requestId"];
  const auto secondId = json::parse(*transport->requests()[1].body)["requestId"];
  EXPECT_NE(firstId, secondId);
  EXPECT_EQ(transport->requests()[1].headers[0].second, "Bearer " + firstExpired.renewal->refreshToken);
  // Both answers were adopted as they came.
  EXPECT_EQ(stored()->session, secondExpired);
  // Each answer was adopted as it came, so neither a pending operation nor a back-off is left.
  EXPECT_FALSE(stored()->pending);
  EXPECT_FALSE(stored()->retryAfter);
}

TEST_F(InstallationRenewalClientTest, AnExpiredRenewalFollowedByAFreshOneSucceeds) {
  InstallationState record = aRecord();
  // This record is not due, so only force makes the first request.
  storeRecord(record);
  NativeSession expired = renewedSession(record, now(), 'a');
  expired.expiresAt = now() - 1;
  const NativeSession fresh = renewedSession(record, now(), 'b');
  transport->enqueue(Answer::json(200, bodyOf(expired)));
  transport->enqueue(Answer::json(200, bodyOf(fresh)));

  // Forcing applies to the first pass only; the second is needed because the first answer expired.
  auto outcome = refresh(std::nullopt, true);
  ASSERT_TRUE(outcome.succeeded()) << describe(outcome.error);
  EXPECT_EQ(outcome.value->session, fresh);
  EXPECT_EQ(transport->requests().size(), 2u);
}

// --- refresh: refusals before any request ------------------------------------------------------

TEST_F(InstallationRenewalClientTest, ACredentialThatCanNoLongerBeUsedDeletesTheRecord) {
  // usable says whether the refresh may still be sent.
  struct Case {
    const char* name;
    std::function<void(InstallationState&, double now)> change;
    bool usable;
  };
  // An idle lapse at now is past; an absolute lapse blocks even with an operation pending; an idle
  // lapse alone is overlooked while an operation is pending, and that request goes out.
  const std::vector<Case> cases = {
      {"idle lapse passed", [](InstallationState& r, double now) { r.session.renewal->idleExpiresAt = now; }, false},
      {"absolute lapse passed even with a pending operation",
       [](InstallationState& r, double now) {
         r.session.renewal->idleExpiresAt = now - 10;
         r.session.renewal->absoluteExpiresAt = now;
         r.pending = RenewalOperation{"5e0c4d2a-1b3f-4e5d-8a7b-6c5d4e3f2a1b", r.session.renewal->refreshToken};
       },
       false},
      {"idle lapse passed but an operation is pending",
       [](InstallationState& r, double now) {
         r.session.renewal->idleExpiresAt = now - 10;
         r.pending = RenewalOperation{"5e0c4d2a-1b3f-4e5d-8a7b-6c5d4e3f2a1b", r.session.renewal->refreshToken};
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport = std::make_shared<FakeTransport>(executor);
    client = InstallationRenewalClient::make(store, transport);
    InstallationState record = aRecord();
    c.change(record, now());
    storeRecord(record);
    NativeSession renewed = renewedSession(record, now());
    renewed.renewal->absoluteExpiresAt = record.session.renewal->absoluteExpiresAt;
    transport->enqueue(Answer::json(200, bodyOf(renewed)));

    auto outcome = refresh();
    if (c.usable) {
      EXPECT_TRUE(outcome.succeeded()) << describe(outcome.error);
      EXPECT_EQ(transport->requests().size(), 1u);
    } else {
      // An unusable credential is refused locally as rejected(401, "refresh_expired"), which asks
      // for sign-in; nothing is sent and the record is deleted.
      EXPECT_EQ(RenewalFailure::from(outcome.error), RenewalFailure::rejected(401, "refresh_expired")) << describe(outcome.error);
      EXPECT_TRUE(RenewalFailure::from(outcome.error)->requiresSignIn());
      EXPECT_TRUE(transport->requests().empty());
      EXPECT_FALSE(stored());
    }
  }
}

TEST_F(InstallationRenewalClientTest, RefreshRefusesRecordsItMayNotTouch) {
  InstallationState revoking = aRecord();
  revoking.revoking = true;
  revoking.revokeOperation = RenewalOperation{"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d", "rt_x"};
  struct Case {
    const char* name;
    std::optional<std::string> storedBytes;
    std::optional<Uuid> expectedEpoch;
    RenewalFailure failure;
  };
  // A missing record or another epoch reads as accountChanged, a revoking record as busy,
  // unreadable bytes as invalidResponse. Every case is forced, so only the refusal keeps a request
  // from going out.
  const std::vector<Case> cases = {
      {"no record", std::nullopt, std::nullopt, RenewalFailure::accountChanged()},
      {"another epoch", aRecord().encode(), Uuid::random(), RenewalFailure::accountChanged()},
      {"being revoked", revoking.encode(), aRecord().epoch, RenewalFailure::busy()},
      {"unreadable record", std::string("{not json"), std::nullopt, RenewalFailure::invalidResponse()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keychain = MemoryKeychain();
    // Without storedBytes the keychain stays empty.
    if (c.storedBytes) keychain.put(kStateItem, *c.storedBytes);
    auto outcome = refresh(c.expectedEpoch, true);
    EXPECT_EQ(RenewalFailure::from(outcome.error), c.failure) << describe(outcome.error);
    EXPECT_EQ(keychain.item(kStateItem), c.storedBytes);  // untouched
  }
  EXPECT_TRUE(transport->requests().empty());
}

TEST_F(InstallationRenewalClientTest, KeychainFailuresStopARefreshBeforeItsRequest) {
  InstallationState record = aRecord();
  record.session.renewal->refreshAfter = now() - 1;
  storeRecord(record);

  // A failed read stops the refresh with storage.
  keychain.failNext(Op::copyMatching, KeychainStatus::failure);
  EXPECT_EQ(RenewalFailure::from(refresh().error), RenewalFailure::storage());

  // Now the read succeeds but writing the pending operation fails, which must also stop the
  // request.
  keychain.failNext(Op::update, KeychainStatus::failure);
  EXPECT_EQ(RenewalFailure::from(refresh().error), RenewalFailure::storage());
  EXPECT_TRUE(transport->requests().empty());
  // Neither failure changed the stored record.
  EXPECT_EQ(stored(), record);
}

TEST_F(InstallationRenewalClientTest, AFailedBackOffSaveReportsTheStorageFailureInstead) {
  InstallationState record = aRecord();
  record.session.renewal->refreshAfter = now() - 1;
  storeRecord(record);
  // The hook arms a failure for the next update while the request is out, so saving the back-off
  // after the 500 fails.
  transport->onSend([this](const HttpRequest&) { keychain.failNext(Op::update, KeychainStatus::failure); });
  transport->enqueue(Answer::json(500, "{}"));

  auto outcome = refresh();
  EXPECT_EQ(RenewalFailure::from(outcome.error), RenewalFailure::storage()) << describe(outcome.error);
  EXPECT_TRUE(stored()->pending);  // the operation written before the request stays
}

// --- prepare -----------------------------------------------------------------------------------

class PrepareTest : public InstallationRenewalClientTest {
 protected:
  // The first argument is a check; when it gives false, prepare throws accountChanged before
  // touching the keychain.
  InstallationState prepare(const NativeSession& session, bool previews = true,
                            const std::string& origin = test::kRecordOrigin) {
    return client->prepare([] { return true; }, origin, session, device, previews);
  }

  // This device differs from aRecord()'s, so a new record is told apart from one set up by
  // aRecord().
  RenewalDevice device{"11111111-2222-4333-8444-555555555555", "com.vantrel.Halvo", "macos"};
};

TEST_F(PrepareTest, WithoutARecordStoresANewOne) {
  const NativeSession session = aRecord().session;
  // previews false is carried into the new record.
  const InstallationState record = prepare(session, false);
  EXPECT_EQ(record.origin, test::kRecordOrigin);
  EXPECT_EQ(record.device, device);
  EXPECT_EQ(record.session, session);
  EXPECT_FALSE(record.previews);
  EXPECT_FALSE(record.pending || record.retryAfter || record.revoking || record.revokeOperation);
  // A new record gets a random, non-nil epoch.
  EXPECT_NE(record.epoch, Uuid());
  EXPECT_EQ(stored(), record);
  EXPECT_TRUE(transport->requests().empty());
}

// For the same installation, previews come from the call, and the session is replaced only by one
// expiring later, or by the very same token pair even if earlier, and never while a refresh is
// pending; epoch, device, operation fields and back-off are kept.
TEST_F(PrepareTest, TheSameInstallationKeepsItsRecordAndTakesOnlyANewerSession) {
  InstallationState existing = aRecord();
  existing.retryAfter = now() - 5;
  existing.previews = false;

  NativeSession later = existing.session;
  later.token = "at_" + std::string(40, 'l');
  later.expiresAt += 1;
  NativeSession earlier = later;
  // earlier shares later's token but expires 1 ms before the stored session.
  earlier.expiresAt = existing.session.expiresAt - 1;
  NativeSession sameTokensEarlier = existing.session;
  // The stored tokens, 1,000 ms earlier.
  sameTokensEarlier.expiresAt -= 1000;
  NativeSession sameTokenOtherRefresh = sameTokensEarlier;
  // The stored access token with another refresh token.
  sameTokenOtherRefresh.renewal->refreshToken = "rt_" + std::string(45, 'z');

  struct Case {
    const char* name;
    NativeSession given;
    bool pending;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"expires later", later, false, true},
      {"expires earlier with another token", earlier, false, false},
      {"same token and refresh token, earlier", sameTokensEarlier, false, true},
      {"same token, other refresh token, earlier", sameTokenOtherRefresh, false, false},
      {"expires later but a refresh is pending", later, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallationState before = existing;
    if (c.pending) before.pending = RenewalOperation{"5e0c4d2a-1b3f-4e5d-8a7b-6c5d4e3f2a1b", "rt_p"};
    storeRecord(before);

    const InstallationState record = prepare(c.given, true);

    InstallationState expected = before;
    expected.previews = true;
    if (c.replaced) expected.session = c.given;
    EXPECT_EQ(record, expected);  // epoch, device, operation fields and back-off kept
    EXPECT_EQ(stored(), expected);
  }
}

TEST_F(PrepareTest, AnotherOriginAccountOrInstallationGetsANewRecord) {
  struct Case {
    const char* name;
    std::function<void(NativeSession&)> change;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"another account", [](NativeSession& s) { s.identity.id = "user-2"; }, test::kRecordOrigin},
      {"another workspace", [](NativeSession& s) { s.identity.workspaceId = "workspace-2"; }, test::kRecordOrigin},
      {"another installation", [](NativeSession& s) { s.renewal->installationId = Uuid::random(); },
       test::kRecordOrigin},
      {"another origin", [](NativeSession&) {}, std::string(test::kRecordOrigin) + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallationState existing = aRecord();
    existing.pending = RenewalOperation{"5e0c4d2a-1b3f-4e5d-8a7b-6c5d4e3f2a1b", "rt_p"};
    existing.revoking = true;  // a revoking record of another installation does not stand in the way
    storeRecord(existing);
    NativeSession session = existing.session;
    c.change(session);

    const InstallationState record = prepare(session, true, c.origin);
    EXPECT_NE(record.epoch, existing.epoch);
    EXPECT_EQ(record.session, session);
    EXPECT_EQ(record.device, device);
    EXPECT_EQ(record.origin, c.origin);
    EXPECT_FALSE(record.pending || record.retryAfter || record.revoking || record.revokeOperation);
    // The stored bytes are exactly the encoding of the returned record, so nothing of the old one
    // survives.
    EXPECT_EQ(keychain.item(kStateItem), record.encode());
  }
}

TEST_F(PrepareTest, TheSameInstallationBeingRevokedIsBusy) {
  InstallationState existing = aRecord();
  existing.revoking = true;
  storeRecord(existing);
  // The log is cleared after setup so only prepare's own keychain calls are counted.
  keychain.clearLog();
  try {
    prepare(existing.session);
    ADD_FAILURE() << "prepare went ahead";
  } catch (const RenewalFailure& failure) {
    EXPECT_EQ(failure, RenewalFailure::busy());
  }
  EXPECT_EQ(keychain.log().size(), 1u);  // read only
}

TEST_F(PrepareTest, ARelinkThatChangesNothingOnlyReadsTheRecord) {
  InstallationState existing = aRecord();
  existing.previews = true;
  NativeSession later = existing.session;
  later.token = "at_" + std::string(40, 'l');
  later.expiresAt += 1;

  // written says whether prepare must write.
  struct Case {
    const char* name;
    NativeSession given;
    bool previews;
    bool written;
  };
  const std::vector<Case> cases = {
      {"same session and previews", existing.session, true, false},
      {"previews turned off", existing.session, false, true},
      {"newer session", later, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeRecord(existing);
    keychain.clearLog();

    const InstallationState record = prepare(c.given, c.previews);

    EXPECT_EQ(stored(), record);
    // Any operation other than copyMatching counts as a write.
    const bool wrote = std::any_of(keychain.log().begin(), keychain.log().end(),
                                   [](const MemoryKeychain::LoggedOp& op) { return op.op != Op::copyMatching; });
    EXPECT_EQ(wrote, c.written);
  }
}

TEST_F(PrepareTest, AStaleCallerTouchesNothing) {
  storeRecord(aRecord());
  keychain.clearLog();
  try {
    client->prepare([] { return false; }, test::kRecordOrigin, aRecord().session, device, true);
    ADD_FAILURE() << "prepare went ahead";
  } catch (const RenewalFailure& failure) {
    EXPECT_EQ(failure, RenewalFailure::accountChanged());
  }
  // Not even a read happened.
  EXPECT_TRUE(keychain.log().empty());
}

TEST_F(PrepareTest, AStoredRecordThatCanNeverLoadIsReplaced) {
  InstallationState unknownOrigin = aRecord();
  unknownOrigin.origin = "https://retired.halvo.example";
  InstallationState noRenewal = aRecord();
  noRenewal.session.renewal.reset();
  // Each of these can never load: bytes that don't decode or aren't JSON, an encoding padded past
  // 65,536 bytes, an origin no longer known, or a session without renewal. prepare replaces them
  // like a missing record.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"undecodable", "{\"epoch\":"},
      {"not JSON", std::string("\xFF\x00\x01", 3)},
      {"too long", aRecord().encode() + std::string(65536, ' ')},
      {"origin no longer known", unknownOrigin.encode()},
      {"session without renewal", noRenewal.encode()},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    keychain.put(kStateItem, bytes);
    const InstallationState record = prepare(aRecord().session);
    EXPECT_NE(record.epoch, aRecord().epoch);
    // store->load reads through the store's own checks, so the new record must pass them.
    EXPECT_EQ(store->load(), record);
  }
}

TEST_F(PrepareTest, AKeychainFailureIsNotMistakenForAMissingRecord) {
  storeRecord(aRecord());
  // A failed read must surface as storage instead of letting prepare create a record over an
  // existing one.
  keychain.failNext(Op::copyMatching, KeychainStatus::failure);
  try {
    prepare(aRecord().session);
    ADD_FAILURE() << "prepare went ahead";
  } catch (const RenewalFailure& failure) {
    EXPECT_EQ(failure, RenewalFailure::storage());
  }
  EXPECT_EQ(stored(), aRecord());
}

// --- revoke ------------------------------------------------------------------------------------

TEST_F(InstallationRenewalClientTest, ALocalRevokeDeletesTheRecordOfItsEpochOnly) {
  storeRecord(aRecord());
  // Revokes for another epoch succeed without touching the record, local or remote.
  ASSERT_TRUE(revoke(Uuid::random(), false).succeeded());
  ASSERT_TRUE(revoke(Uuid::random(), true).succeeded());
  EXPECT_EQ(stored(), aRecord());

  InstallationState revoking = aRecord();
  revoking.revoking = true;
  revoking.revokeOperation = RenewalOperation{"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d", "rt_x"};
  storeRecord(revoking);
  // A local revoke of the matching epoch deletes even a revoking record and sends nothing.
  ASSERT_TRUE(revoke(aRecord().epoch, false).succeeded());
  EXPECT_FALSE(stored());
  EXPECT_TRUE(transport->requests().empty());

  ASSERT_TRUE(revoke(aRecord().epoch, true).succeeded());  // nothing left: nothing to do
  EXPECT_TRUE(transport->requests().empty());
}

TEST_F(InstallationRenewalClientTest, ARemoteRevokeMarksTheRecordBeforeItsRequestAndDeletesItWhenConfirmed) {
  // Both true and 1 confirm, and extra members are ignored. Each round starts from a plain record
  // because the previous one was deleted.
  for (const char* confirmation : {R"({"revoked":true})", R"({"revoked":1,"at":5})"}) {
    SCOPED_TRACE(confirmation);
    storeRecord(aRecord());
    std::optional<InstallationState> onTheWire;
    // The hook captures the record as the request leaves: it must already be revoking, with an
    // operation carrying the session's refresh token.
    transport->onSend([this, &onTheWire](const HttpRequest&) { onTheWire = stored(); });
    transport->enqueue(Answer::json(200, confirmation));

    auto outcome = revoke(aRecord().epoch, true);
    ASSERT_TRUE(outcome.succeeded()) << describe(outcome.error);
    EXPECT_FALSE(stored());

    ASSERT_TRUE(onTheWire && onTheWire->revokeOperation);
    EXPECT_EQ(onTheWire->revoking, true);
    EXPECT_EQ(onTheWire->revokeOperation->credential, aRecord().session.renewal->refreshToken);
    const HttpRequest& request = transport->requests().back();
    EXPECT_EQ(request.url, kRevokeUrl);
    EXPECT_EQ(json::parse(*request.body)["requestId"], onTheWire->revokeOperation->requestId);
  }
}

TEST_F(InstallationRenewalClientTest, AnUnconfirmedRevokeLeavesTheRecordRevokingAndIsRepeatedUnchanged) {
  const RenewalOperation operation{"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d", "rt_" + std::string(45, 'v')};
  struct Case {
    const char* name;
    Answer answer;
    std::function<bool(const std::exception_ptr&)> error;
  };
  // Only an object whose revoked member is true or 1 confirms; false, text, 2, an array and
  // non-JSON fail, as do server errors, refusals and transport failures.
  const std::vector<Case> cases = {
      {"revoked false", Answer::json(200, R"({"revoked":false})"), is(RenewalFailure::invalidResponse())},
      {"revoked as text", Answer::json(200, R"({"revoked":"true"})"), is(RenewalFailure::invalidResponse())},
      {"revoked 2", Answer::json(200, R"({"revoked":2})"), is(RenewalFailure::invalidResponse())},
      {"an array", Answer::json(200, R"([true])"), is(RenewalFailure::invalidResponse())},
      {"not JSON", Answer::json(200, "revoked"), [](const std::exception_ptr& e) { return threw<DecodingError>(e); }},
      {"server failure", Answer::json(500, "{}"), is(RenewalFailure::unavailable(500))},
      {"refused", Answer::json(401, R"({"code":"refresh_expired"})"), is(RenewalFailure::rejected(401, "refresh_expired"))},
      {"transport failure", Answer::error(TransportError::Kind::tls),
       [](const std::exception_ptr& e) { return threw<TransportError>(e); }},
  };
  InstallationState record = aRecord();
  record.revoking = true;
  record.revokeOperation = operation;
  storeRecord(record);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = transport->requests().size();
    transport->enqueue(c.answer);
    auto outcome = revoke(aRecord().epoch, true);
    EXPECT_TRUE(c.error(outcome.error)) << describe(outcome.error);
    ASSERT_EQ(transport->requests().size(), before + 1);
    const HttpRequest& request = transport->requests().back();
    // Each attempt resends the stored operation's id and credential.
    EXPECT_EQ(json::parse(*request.body)["requestId"], operation.requestId);
    EXPECT_EQ(request.headers[0].second, "Bearer " + operation.credential);
    EXPECT_EQ(stored(), record);  // still revoking, no back-off
  }

  // While it is being revoked, neither a refresh nor a link may use it.
  auto refreshed = refresh(std::nullopt, true);
  EXPECT_EQ(RenewalFailure::from(refreshed.error), RenewalFailure::busy());
  EXPECT_EQ(stored(), record);
}

// --- the program's one client -------------------------------------------------------------------

class RecordingFactory final : public HttpTransportFactory {
 public:
  explicit RecordingFactory(ManualExecutor& executor) : executor_(executor) {}
  // Records each limits value asked for and hands out a fake transport built with it.
  std::shared_ptr<HttpTransport> makeTransport(HttpTransport::Limits limits) override {
    made.push_back(limits);
    return std::make_shared<FakeTransport>(executor_, limits);
  }
  std::vector<HttpTransport::Limits> made;

 private:
  ManualExecutor& executor_;
};

TEST(InstallationRenewalClientShared, IsInstalledOnceAndMadeOnFirstUseWithItsOwnTransport) {
  // The shared client lives for the rest of the process, and so must what it refers to.
  static ManualExecutor executor;
  static MemoryKeychain keychain;
  static MapEnvironment environment;
  static auto store = std::make_shared<InstallationRenewalStore>(
      keychain, environment, InstallationRenewalStore::Configuration{"a", "b", std::nullopt});
  static auto factory = std::make_shared<RecordingFactory>(executor);

  // Before installShared, shared() throws.
  EXPECT_THROW(InstallationRenewalClient::shared(), std::logic_error);
  InstallationRenewalClient::installShared(store, factory);
  // Installing makes no transport yet.
  EXPECT_TRUE(factory->made.empty());

  // The first call makes the client and its one transport; the next returns the same client.
  const auto client = InstallationRenewalClient::shared();
  EXPECT_EQ(InstallationRenewalClient::shared(), client);
  EXPECT_EQ(client->store(), store);
  EXPECT_TRUE(client->ownsTransport());
  ASSERT_EQ(factory->made.size(), 1u);
  // The factory is asked for a 7 s idle timeout and a 9 s total deadline.
  EXPECT_EQ(factory->made[0].idleTimeout, std::chrono::seconds(7));
  EXPECT_EQ(factory->made[0].totalDeadline, std::chrono::seconds(9));

  // A second install throws.
  EXPECT_THROW(InstallationRenewalClient::installShared(store, factory), std::logic_error);
}

TEST_F(InstallationRenewalClientTest, TheTransportLimitsEndASlowRequestWithABackOff) {
  InstallationState record = aRecord();
  record.session.renewal->refreshAfter = now() - 1;
  storeRecord(record);
  // The fake gets the client's kTransportLimits, so it enforces those limits on the request.
  auto limited = std::make_shared<FakeTransport>(executor, InstallationRenewalClient::kTransportLimits);
  client = InstallationRenewalClient::make(store, limited);
  // The answer is held back for 8 s.
  limited->enqueue(Answer::json(200, bodyOf(renewedSession(record, now()))).delay(8s));

  auto started = test::start(executor, client->refresh(std::nullopt, false, std::nullopt));
  // The request has ended with a TransportError by 7 s, before the 8 s answer arrives.
  executor.advance(7s);
  ASSERT_TRUE(started.finished());
  const auto& error = started.outcome().error;
  ASSERT_TRUE(threw<TransportError>(error)) << describe(error);
  // The back-off is 5,000 ms after the 7 s mark, and the operation stays pending.
  EXPECT_EQ(stored()->retryAfter, now() + 5000);
  EXPECT_TRUE(stored()->pending);
}

}  // namespace
}  // namespace halvo
