/*
 * Tests the request path of NativeAPI against a fake transport driven by a manual executor. It
 * covers how URLs, header order and JSON bodies are built, which paths and sessions stop a request
 * before anything is sent, and how size caps cancel a transfer. It also covers how refusals map to
 * NativeServiceError values and to renewing, keeping or clearing the session. Each test enqueues
 * canned Answers on the fixture's wire (and renewalWire for renewals), starts a send with start(),
 * then drains the executor with runUntilIdle or advance. It then checks the recorded requests, the
 * outcome, the session, the generation counter and the status texts. Loops rebuild wire, client or
 * api per case so request counts and cancellation indexes start from zero.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/native/native_api.h"
#include "app/native/native_service_error.h"
#include "native_api_fixture.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::aRecord;
using test::Answer;
using test::errorOf;
using test::start;

// The smallest 2xx body that decodes as NativeAPI::OK; every answer that should succeed carries
// it.
const char* const kOk = R"({"ok":true})";
// The identity header is compared as an exact string, so its key order and spacing are part of
// what the header-order test checks.
const std::string kIdentityHeader = R"({"id":"user-1","workspaceId":"workspace-1"})";

// A 2xx body that decodes as the acknowledgement and is exactly `size` bytes long.
std::string acknowledgementOfSize(std::size_t size) {
  // Pads the pad string so the total is exactly size bytes: head is 18 characters and tail 2, so
  // size must be at least 20. For 1,048,576 the pad is 1,048,556 'x's.
  const std::string head = R"({"ok":true,"pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Splits a body into chunks of at most 16 KiB, as a chunked answer of unknown length arrives.
std::vector<std::string> chunksOf(const std::string& body) {
  std::vector<std::string> chunks;
  // 1,048,576 bytes give exactly 64 full chunks, and 1,048,577 give 65 chunks with a final
  // one-byte chunk. An empty body gives no chunks.
  for (std::size_t at = 0; at < body.size(); at += 16384) chunks.push_back(body.substr(at, 16384));
  return chunks;
}

// Adds two ways of signing in and post/get helpers that send through the fixture's api and hand
// the started task back for later inspection.
class NativeRequestTest : public test::NativeApiFixture {
 protected:
  // Signed in with an installation whose session is fresh (no renewal due).
  void signInWithInstallation() {
    // The record is stored before makeApi so the API built next starts with that installation's
    // session. That session is what renewal tests later compare against aRecord().session.
    storeRecord(aRecord());
    makeApi();
  }

  // Installs plainSession directly without storing an installation record; tests use this when the
  // session must not be renewed.
  void signInWithoutRenewal() {
    makeApi();
    api->install(plainSession(), false);
  }

  // Signs with the API's current authorization, so the request carries the held bearer token.
  // retry is passed through: a renewable 401 with retry false signs out instead of renewing.
  test::Started<NativeAPI::OK> post(std::string path = "/devices", bool retry = true) {
    return start(executor, api->send<NativeAPI::OK>(std::move(path), NativeAPI::Body{{"deviceId", "d"}, {"enabled", true}},
                                                    api->authorization(), retry));
  }

  test::Started<NativeAPI::OK> get(std::string path = "/status") {
    // With no body the request goes out as GET. With no authorization passed, the API signs with
    // whatever session it holds at send time, which is what lets a GET be re-sent with a renewed
    // token.
    return start(executor, api->send<NativeAPI::OK>(std::move(path), std::nullopt, std::nullopt, true));
  }

  // Exact, case-sensitive name match. Returns the first matching value, or nullopt when the header
  // is absent.
  static std::optional<std::string> header(const HttpRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

TEST_F(NativeRequestTest, RequestsGoToTheNativeApiOfTheCurrentOriginWithTheirHeadersInOrder) {
  // Both origins must produce the same URL and Origin header, so a trailing slash on the origin is
  // dropped rather than doubled before the path.
  const struct {
    const char* origin;
    const char* originHeader;
  } cases[] = {
      {"https://app.halvo.example", "https://app.halvo.example"},
      {"https://app.halvo.example/", "https://app.halvo.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    useOrigin(c.origin);
    // A fresh transport per case keeps requests()[0] and [1] to this case's POST and GET.
    wire = std::make_shared<test::FakeTransport>(executor);
    signInWithoutRenewal();
    const std::string bearer = "Bearer " + plainSession().token;
    wire->enqueue(Answer::json(200, kOk));
    wire->enqueue(Answer::json(200, kOk));

    auto posted = post("/devices");
    // Draining after each send keeps the POST ahead of the GET in the recorded order.
    executor.runUntilIdle();
    auto got = get("/deliveries/0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d/resolve");
    executor.runUntilIdle();

    EXPECT_TRUE(posted.outcome().succeeded());
    EXPECT_TRUE(got.outcome().succeeded());
    ASSERT_EQ(wire->requests().size(), 2u);
    const HttpRequest& postRequest = wire->requests()[0];
    EXPECT_EQ(postRequest.method, "POST");
    EXPECT_EQ(postRequest.url, "https://app.halvo.example/api/halvo/native/v1/devices");
    // HttpHeaders is compared as an ordered list, so this fixes the header order too. Content-Type
    // comes last and appears only when there is a body.
    EXPECT_EQ(postRequest.headers, (HttpHeaders{
                                       {"Authorization", bearer},
                                       {"Origin", c.originHeader},
                                       {"Cache-Control", "no-store"},
                                       {"Accept", "application/json"},
                                       {"X-Halvo-Identity", kIdentityHeader},
                                       {"Content-Type", "application/json"},
                                   }));
    EXPECT_EQ(postRequest.body, R"({"deviceId":"d","enabled":true})");

    const HttpRequest& getRequest = wire->requests()[1];
    EXPECT_EQ(getRequest.method, "GET");
    EXPECT_EQ(getRequest.url,
              "https://app.halvo.example/api/halvo/native/v1/deliveries/0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d/resolve");
    EXPECT_EQ(getRequest.headers, (HttpHeaders{
                                      {"Authorization", bearer},
                                      {"Origin", c.originHeader},
                                      {"Cache-Control", "no-store"},
                                      {"Accept", "application/json"},
                                      {"X-Halvo-Identity", kIdentityHeader},
                                  }));
    // A GET carries no body at all, not an empty string.
    EXPECT_EQ(getRequest.body, std::nullopt);
  }
}

TEST_F(NativeRequestTest, ABodyIsAlwaysAnObjectAndAnEmptyOneGoesOutAsTwoBraces) {
  // The resolution of a tapped notification posts an empty dictionary; the server expects an
  // object, never "null".
  signInWithoutRenewal();
  const struct {
    const char* name;
    NativeAPI::Body body;
    const char* sent;
  } cases[] = {
      {"empty", NativeAPI::Body{}, "{}"},
      {"one member", NativeAPI::Body{{"enabled", false}}, R"({"enabled":false})"},
      {"empty values inside", NativeAPI::Body{{"a", json::object()}, {"b", json::array()}, {"c", nullptr}},
       R"({"a":{},"b":[],"c":null})"},
  };
  for (const auto& c : cases) {
    wire->enqueue(Answer::json(200, kOk));
    // A body with no explicit authorization still goes out as a POST: the method follows the
    // presence of a body, not the authorization argument.
    auto sent = start(executor, api->send<NativeAPI::OK>("/deliveries/0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d/resolve",
                                                         c.body, std::nullopt, true));
    executor.runUntilIdle();
    EXPECT_TRUE(sent.outcome().succeeded()) << c.name;
    // Guards back() below against an empty request list.
    ASSERT_FALSE(wire->requests().empty());
    EXPECT_EQ(wire->requests().back().method, "POST") << c.name;
    EXPECT_EQ(wire->requests().back().body, c.sent) << c.name;
  }
}

TEST_F(NativeRequestTest, NothingIsSentForABadPathOrWithoutAUsableSession) {
  signInWithoutRenewal();
  // In order: no leading slash, a dot-dot segment in the middle, a bare dot-dot, a fragment, and a
  // trailing dot-dot. Each is rejected as invalidResponse before reaching the wire.
  for (const char* path : {"devices", "/a/../b", "/..", "/devices#x", "/devices/.."}) {
    auto sent = post(path);
    executor.runUntilIdle();
    EXPECT_EQ(errorOf<NativeServiceError>(sent), NativeServiceError::invalidResponse()) << path;
  }

  // An authorization whose session expires exactly now has expired.
  NativeAPI::Authorization expiring = *api->authorization();
  expiring.session.expiresAt = now();
  auto expired = start(executor, api->send<NativeAPI::OK>("/devices", NativeAPI::Body{}, expiring, true));
  executor.runUntilIdle();
  EXPECT_EQ(errorOf<NativeServiceError>(expired), NativeServiceError::signedOut());

  // With the held session cleared, a send that relies on the held session has nothing to sign with
  // and fails as signedOut.
  api->resetSession();
  auto signedOut = get();
  executor.runUntilIdle();
  EXPECT_EQ(errorOf<NativeServiceError>(signedOut), NativeServiceError::signedOut());

  // None of the refused sends above reached the transport.
  EXPECT_TRUE(wire->requests().empty());
}

TEST_F(NativeRequestTest, AnswersAreCappedAndTheTransferStopsAsSoonAsACapIsExceeded) {
  signInWithoutRenewal();
  // The cap is 1,048,576 bytes for a 2xx body and 16,384 for any other status. A Content-Length
  // over the cap fails from the head alone. The chunked error case sends 16,000 + 385 = 16,385
  // bytes, one over its cap.
  const struct {
    const char* name;
    Answer answer;
    std::optional<NativeServiceError> expected;
    bool cancelled;
  } cases[] = {
      {"2xx of exactly 1 MiB", Answer::json(200).chunked(chunksOf(acknowledgementOfSize(1'048'576))), std::nullopt,
       false},
      {"2xx one byte longer", Answer::json(200).chunked(chunksOf(acknowledgementOfSize(1'048'577))),
       NativeServiceError::invalidResponse(), true},
      {"2xx declared longer", Answer::json(200, kOk).declaredLength(1'048'577), NativeServiceError::invalidResponse(),
       true},
      {"error of exactly 16 KiB", Answer::text(500, std::string(16'384, 'e')), NativeServiceError::rejected(500),
       false},
      {"error one byte longer", Answer::json(500).chunked({std::string(16'000, 'e'), std::string(385, 'e')}),
       NativeServiceError::invalidResponse(), true},
      {"error declared longer", Answer::text(500, "short").declaredLength(16'385),
       NativeServiceError::invalidResponse(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh wire and API per case make index 0 of wasCancelled this case's only request.
    wire = std::make_shared<test::FakeTransport>(executor);
    makeApi();
    api->install(plainSession(), false);
    wire->enqueue(c.answer);

    auto sent = post();
    executor.runUntilIdle();

    if (c.expected) {
      EXPECT_EQ(errorOf<NativeServiceError>(sent), *c.expected);
    } else {
      EXPECT_TRUE(sent.outcome().succeeded());
    }
    // The transfer is cancelled exactly when a cap is exceeded; an answer at the cap is read to
    // its end.
    EXPECT_EQ(wire->wasCancelled(0), c.cancelled);
    // Size failures, even on a 500, never touch the session.
    EXPECT_EQ(api->session.get(), plainSession());
  }
}

TEST_F(NativeRequestTest, StatusesOtherThanSignInLeaveTheSessionAlone) {
  signInWithInstallation();
  const struct {
    int status;
    // 404 and 501 map to unavailable; any other non-2xx, including a redirect, maps to rejected
    // with its status, whatever code the body names.
    NativeServiceError expected;
  } cases[] = {
      {404, NativeServiceError::unavailable()},
      {501, NativeServiceError::unavailable()},
      {500, NativeServiceError::rejected(500)},
      {400, NativeServiceError::rejected(400)},
      {302, NativeServiceError::rejected(302)},
  };
  for (const auto& c : cases) {
    wire->enqueue(Answer::json(c.status, R"({"code":"access_expired"})"));
    auto sent = post();
    executor.runUntilIdle();
    EXPECT_EQ(errorOf<NativeServiceError>(sent), c.expected) << c.status;
  }
  // None of these statuses renewed or cleared the session, and the generation stayed at 0.
  EXPECT_EQ(api->session.get(), aRecord().session);
  EXPECT_EQ(api->generation(), 0);
  EXPECT_TRUE(renewalWire->requests().empty());
}

TEST_F(NativeRequestTest, ARefusalOfTheHeldTokenThatCannotBeRenewedSignsOut) {
  // Each case must end signed out: a non-renewable 401, a 401 whose code is neither absent nor
  // access_expired, a renewable 401 sent without retry, any 403, and a 428.
  const struct {
    const char* name;
    bool renewable;
    Answer answer;
    bool retry;
    int status;
  } cases[] = {
      {"401 access_expired without renewal", false, Answer::json(401, R"({"code":"access_expired"})"), true, 401},
      {"401 with another code", true, Answer::json(401, R"({"code":"session_revoked"})"), true, 401},
      {"401 renewable but no retry", true, Answer::empty(401), false, 401},
      {"403", true, Answer::json(403), true, 403},
      {"428", false, Answer::text(428, "step up"), true, 428},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.renewable) {
      signInWithInstallation();
    } else {
      // Built without persistence and without a renewal client, so the installed session has
      // nothing to renew it.
      makeApi(/*persists=*/false, /*withClient=*/false);
      api->install(plainSession(), false);
    }
    // Read per case so the check is one step relative to this API, not an absolute value.
    const int before = api->generation();
    wire->enqueue(c.answer);

    auto sent = post("/devices", c.retry);
    executor.runUntilIdle();

    EXPECT_EQ(errorOf<NativeServiceError>(sent), NativeServiceError::rejected(c.status));
    EXPECT_EQ(api->session.get(), std::nullopt);
    // Signing out moves the generation by exactly one and sets the sign-in prompt and the status
    // text asserted below.
    EXPECT_EQ(api->generation(), before + 1);
    EXPECT_TRUE(api->needsSignIn.get());
    EXPECT_EQ(api->connectionStatus.get(),
              "Your Halvo sign-in expired. Sign in again to restore background notifications and incoming calls.");
    EXPECT_TRUE(renewalWire->requests().empty());
  }
}

TEST_F(NativeRequestTest, AnExpiredAccessOfARenewableSessionIsRenewedOnceAndARequestWithABodyFails) {
  const struct {
    const char* name;
    Answer answer;
  } cases[] = {
      {"no body", Answer::empty(401)},
      {"access_expired", Answer::json(401, R"({"code":"access_expired"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh transports and renewal client per case so the single renewal request and single wire
    // request are this case's.
    renewalWire = std::make_shared<test::FakeTransport>(executor);
    client = InstallationRenewalClient::make(store, renewalWire);
    wire = std::make_shared<test::FakeTransport>(executor);
    signInWithInstallation();
    wire->enqueue(c.answer);
    renewalWire->enqueue(renewedAnswer());

    auto sent = post();
    executor.runUntilIdle();

    EXPECT_EQ(errorOf<NativeServiceError>(sent), NativeServiceError::rejected(401));
    // The refused token was still the held one, so the renewal was forced although the session
    // looked fresh.
    ASSERT_EQ(renewalWire->requests().size(), 1u);
    // The renewal succeeded: the new session is held and the generation is unchanged, because
    // renewing the same account is not a sign-out.
    EXPECT_EQ(api->session.get(), renewedSession());
    EXPECT_EQ(api->generation(), 0);
    EXPECT_FALSE(api->needsSignIn.get());
    // The POST with its body was not re-sent after the renewal; only its first attempt is
    // recorded.
    EXPECT_EQ(wire->requests().size(), 1u);
  }
}

TEST_F(NativeRequestTest, AGetWithoutAuthorizationIsSentOnceMoreAfterTheRenewal) {
  const struct {
    const char* name;
    Answer second;
    bool succeeds;
  } cases[] = {
      {"then accepted", Answer::json(200, kOk), true},
      {"then refused again", Answer::empty(401), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renewalWire = std::make_shared<test::FakeTransport>(executor);
    client = InstallationRenewalClient::make(store, renewalWire);
    wire = std::make_shared<test::FakeTransport>(executor);
    signInWithInstallation();
    wire->enqueue(Answer::empty(401));
    wire->enqueue(c.second);
    renewalWire->enqueue(renewedAnswer());

    auto got = get();
    executor.runUntilIdle();

    ASSERT_EQ(wire->requests().size(), 2u);
    // The first attempt used the stored record's token and the re-send used the renewed one, read
    // from the held session at send time.
    EXPECT_EQ(header(wire->requests()[0], "Authorization"), "Bearer " + aRecord().session.token);
    EXPECT_EQ(header(wire->requests()[1], "Authorization"), "Bearer " + renewedSession().token);
    // Only one renewal, even when the re-send is refused again.
    EXPECT_EQ(renewalWire->requests().size(), 1u);
    if (c.succeeds) {
      EXPECT_TRUE(got.outcome().succeeded());
      EXPECT_EQ(api->session.get(), renewedSession());
    } else {
      // The re-send may not renew again: its refusal takes the sign-in road.
      EXPECT_EQ(errorOf<NativeServiceError>(got), NativeServiceError::rejected(401));
      EXPECT_EQ(api->session.get(), std::nullopt);
      EXPECT_TRUE(api->needsSignIn.get());
    }
  }
}

// The user signs out (or another account signs in) while a request is out. Whatever the server
// answers then belongs to a session that is gone.
TEST_F(NativeRequestTest, AnAnswerArrivingAfterTheGenerationMovedIsSignedOut) {
  const struct {
    const char* name;
    bool whileOnTheWire;
    bool installAnotherAccount;
  } cases[] = {
      {"sign-out before the head", true, false},
      {"another account before the head", true, true},
      {"sign-out while the body streams", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire = std::make_shared<test::FakeTransport>(executor);
    signInWithoutRenewal();
    // Clears the session and, in one case, installs another account in its place, so the
    // generation moves past the one the request started with.
    auto interleave = [this, install = c.installAnotherAccount]() {
      api->resetSession();
      if (install) api->install(plainSession({"user-2", "workspace-1"}), false);
    };
    if (c.whileOnTheWire) {
      // onSend fires when the request reaches the transport, before the answer head is processed.
      // The answer therefore arrives for an old generation, and the transfer is cancelled.
      wire->onSend([interleave](const HttpRequest&) { interleave(); });
      wire->enqueue(Answer::json(200, kOk));
    } else {
      // The two chunks arrive 10 ms apart while the interleave runs at 5 ms, between them. The
      // transfer completes uncancelled, but its result is still discarded as signedOut.
      wire->enqueue(Answer::json(200).chunked({R"({"ok":)", "true}"}).delayBetweenChunks(10ms));
      executor.postAfter(5ms, interleave);
    }
    const int generation = api->generation();

    auto sent = post();
    // 100 ms covers the chunk delay and the 5 ms interleave.
    executor.advance(100ms);

    EXPECT_EQ(errorOf<NativeServiceError>(sent), NativeServiceError::signedOut());
    EXPECT_EQ(wire->wasCancelled(0), c.whileOnTheWire);
    // Compared with GT because installing another account after the reset may move the generation
    // again.
    EXPECT_GT(api->generation(), generation);
    // The status follows what the interleave left: a connected device when another account was
    // installed, a sign-in prompt when only reset.
    EXPECT_EQ(api->connectionStatus.get(),
              c.installAnotherAccount ? "Device connected." : "Sign in to connect this device.");
  }
}

// A renewal of the same account replaces the token while a request signed with the old one is out;
// the server then refuses the old token. That refusal neither renews the new session again nor
// signs it out.
TEST_F(NativeRequestTest, ALateRefusalOfAReplacedTokenNeitherRenewsNorSignsOut) {
  const struct {
    const char* name;
    bool renewable;
    Answer answer;
    NativeServiceError expected;
  } cases[] = {
      {"renewable 401", true, Answer::empty(401), NativeServiceError::rejected(401)},
      {"renewable 403", true, Answer::json(403), NativeServiceError::rejected(403)},
      {"428 without renewal", false, Answer::empty(428), NativeServiceError::rejected(428)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renewalWire = std::make_shared<test::FakeTransport>(executor);
    client = InstallationRenewalClient::make(store, renewalWire);
    wire = std::make_shared<test::FakeTransport>(executor);
    NativeSession replacement;
    if (c.renewable) {
      signInWithInstallation();
      replacement = renewedSession();
    } else {
      signInWithoutRenewal();
      replacement = plainSession();
      // Same account as plainSession with only the token changed, so installing it is a
      // replacement of the same account.
      replacement.token = "pt_" + std::string(40, 'z');
    }
    // Runs as the request hits the wire, so the answer comes back for a token no longer held. For
    // a renewable session the stored record is updated too, so stored and held sessions agree.
    wire->onSend([this, replacement, renewable = c.renewable](const HttpRequest&) {
      // Another renewal finished meanwhile and stored its result.
      if (renewable) {
        InstallationState record = aRecord();
        record.session = replacement;
        storeRecord(record);
      }
      api->install(replacement, false);
    });
    wire->enqueue(c.answer);
    // Captured before the send; installing the same account's replacement leaves the generation
    // where it was.
    const int generation = api->generation();

    auto sent = post();
    executor.runUntilIdle();

    EXPECT_EQ(errorOf<NativeServiceError>(sent), c.expected);
    // A refusal of a token that is no longer held neither triggers a renewal nor clears the
    // replacement.
    EXPECT_TRUE(renewalWire->requests().empty());
    EXPECT_EQ(api->session.get(), replacement);
    EXPECT_EQ(api->generation(), generation);
    EXPECT_FALSE(api->needsSignIn.get());
  }
}

TEST_F(NativeRequestTest, TheTransportIsMadeOnceWithTheRoutinesLimits) {
  // Records every Limits it is asked for and keeps the last transport it made, so the test can
  // count creations and enqueue answers on it.
  struct Factory final : HttpTransportFactory {
    explicit Factory(ManualExecutor& executor) : executor(executor) {}
    std::shared_ptr<HttpTransport> makeTransport(HttpTransport::Limits limits) override {
      made.push_back(limits);
      transport = std::make_shared<test::FakeTransport>(executor, limits);
      return transport;
    }
    ManualExecutor& executor;
    std::vector<HttpTransport::Limits> made;
    std::shared_ptr<test::FakeTransport> transport;
  };
  auto factory = std::make_shared<Factory>(executor);
  api = NativeAPI::make(executor,
                        NativeAPI::Collaborators{.keychain = nullptr, .bundleIdentifier = std::nullopt,
                                                 .previewContext = {}, .transportFactory = factory},
                        /*persists=*/false);
  api->install(plainSession(), false);
  // Installing a session does not create the transport; it is made on first use.
  EXPECT_TRUE(factory->made.empty());

  auto first = api->transport();
  // The second call returns the cached transport, so the factory is asked once.
  EXPECT_EQ(api->transport(), first);
  ASSERT_EQ(factory->made.size(), 1u);
  EXPECT_EQ(factory->made[0].idleTimeout, 12s);
  EXPECT_EQ(factory->made[0].totalDeadline, 20s);

  // The answer is held back 21 s, one past the 20 s total deadline. After advancing 25 s the send
  // has finished with the transport's own TransportError, not a NativeServiceError.
  factory->transport->enqueue(Answer::json(200, kOk).delay(21s));
  auto slow = post();
  executor.advance(25s);
  ASSERT_TRUE(slow.finished());
  EXPECT_THROW(slow.outcome().get(), TransportError);
}

}  // namespace
}  // namespace halvo
