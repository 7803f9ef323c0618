#include "platform/linux/soup_transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/glib_ptr.h"
#include "support/deadlines.h"
#include "support/run_on_loop.h"
#include "support/stand_in_server.h"

// Each test runs as its own process inside tests/harness/test-session.sh --tls, whose mount
// namespace makes the system's CA bundle trust the stand-in server's test CA. Time-outs here are
// real time. A case checks that what it exercises ends the transfer, and not before its limit;
// whatever else could end it (the server's answer, a limit the case does not exercise) is set far
// later, so that a loaded machine can neither make a case pass by chance nor fail it.

namespace halvo {
namespace {

using namespace std::chrono_literals;
using test::LoopTask;
using test::runOnLoop;
using test::StandInServer;
using Answer = StandInServer::Answer;
using Kind = TransportError::Kind;
using Steady = std::chrono::steady_clock;

// When the answers a case cuts short would come, and the limits a case does not exercise.
constexpr std::chrono::milliseconds kLate = 60s;
// How long what a case exercises may take to end a transfer on a loaded machine: far below kLate.
constexpr std::chrono::milliseconds kSoonEnough = 20s;

struct Fetched {
  HttpResponseHead head;
  std::string body;
  bool stoppedAtCap = false;
  // What a read after the caller's own cancel throws.
  std::optional<Kind> readAfterCancel;
};

// Sends `request` and reads the whole body; with a cap, it cancels the exchange as a caller does
// when the declared length or the bytes received go over it.
Task<Fetched> fetch(HttpTransport& transport, HttpRequest request, std::optional<std::size_t> cap = std::nullopt) {
  Fetched fetched;
  auto exchange = co_await transport.send(std::move(request));
  fetched.head = exchange->head();
  bool over = cap && fetched.head.declaredLength && *fetched.head.declaredLength > *cap;
  while (!over) {
    auto chunk = co_await exchange->nextChunk();
    if (!chunk) co_return fetched;
    fetched.body += *chunk;
    over = cap && fetched.body.size() > *cap;
  }
  exchange->cancel();
  fetched.stoppedAtCap = true;
  try {
    co_await exchange->nextChunk();
  } catch (const TransportError& error) {
    fetched.readAfterCancel = error.kind();
  }
  co_return fetched;
}

HttpRequest get(const std::string& url, HttpHeaders headers = {}) {
  return HttpRequest{"GET", url, std::move(headers), std::nullopt};
}

Kind transportErrorOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TransportError& transportError) {
    return transportError.kind();
  } catch (const std::exception& other) {
    ADD_FAILURE() << "not a TransportError: " << other.what();
  }
  return Kind::other;
}

// Our open connections to `port` on the loopback, as the kernel lists them.
int establishedConnectionsTo(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    auto colon = remote.find(':');
    constexpr const char* kEstablished = "01";
    if (colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port &&
        state == kEstablished) {
      ++count;
    }
  }
  return count;
}

class SoupTransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    transport_.reset();
    // Completions of cancelled operations are still on their way to the executor.
    test::drain(executor.context());
  }

  SoupTransport& transport(HttpTransport::Limits limits = {kLate, kLate}) {
    transport_ = std::make_unique<SoupTransport>(executor, limits);
    return *transport_;
  }

  // Whether our connections to the server have all closed within `limit`. The kernel's table is
  // read again and again: the close may be the loop's last event.
  bool connectionsClose(std::chrono::milliseconds limit = test::kHangLimit) {
    return test::iterateUntilObserved(
        executor.context(), [this] { return establishedConnectionsTo(server.port()) == 0; }, limit);
  }

  GlibExecutor executor;
  StandInServer server;
  std::unique_ptr<SoupTransport> transport_;
};

TEST_F(SoupTransportTest, GetAndPostReachTheServerWithTheirHeadersAndBody) {
  server.route(
      "GET", "/api/item",
      {Answer().contentType("application/json; charset=utf-8").header("X-Answer", "yes").body(R"({"ok":true})")});
  server.route("POST", "/api/item", {Answer().contentType("application/json").body("{}")});
  auto& soup = transport();
  HttpHeaders getHeaders{{"Authorization", "Bearer get-token"},
                         {"Origin", server.origin()},
                         {"X-Halvo-Identity", R"({"id":"A","workspaceId":"W"})"},
                         {"Accept", "application/json"},
                         {"Cache-Control", "no-store"}};
  auto got = runOnLoop(executor, fetch(soup, get(server.origin() + "/api/item?q=1", getHeaders)));
  HttpRequest post{
      "POST",
      server.origin() + "/api/item",
      {{"Authorization", "Bearer post-token"}, {"Content-Type", "application/json"}, {"Accept", "application/json"}},
      R"({"deviceId":"d-1"})"};
  auto posted = runOnLoop(executor, fetch(soup, post));

  ASSERT_TRUE(got.succeeded());
  EXPECT_EQ(got.get().head.status, 200);
  EXPECT_EQ(got.get().head.mediaType, "application/json");
  EXPECT_EQ(got.get().head.declaredLength, 11u);
  EXPECT_EQ(got.get().head.header("x-answer"), "yes");
  EXPECT_EQ(got.get().body, R"({"ok":true})");
  ASSERT_TRUE(posted.succeeded());
  EXPECT_EQ(posted.get().body, "{}");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/item?q=1");
  for (const auto& [name, value] : getHeaders) EXPECT_EQ(requests[0].header(name), value) << name;
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, R"({"deviceId":"d-1"})");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer post-token");
  EXPECT_EQ(requests[1].header("Accept"), "application/json");
  EXPECT_EQ(requests[1].header("Content-Length"), "18");
  int contentTypes = 0;
  for (const auto& [name, value] : requests[1].headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      ++contentTypes;
      EXPECT_EQ(value, "application/json");
    }
  }
  EXPECT_EQ(contentTypes, 1);
}

struct LengthCase {
  const char* name;
  Answer::Mode mode;
  std::string body;
  std::optional<std::uint64_t> declared;
};

class SoupTransportLength : public SoupTransportTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(SoupTransportLength, IsDeclaredOnlyWhenTheAnswerGivesOne) {
  server.route("GET", "/body", {Answer().contentType("text/plain").mode(GetParam().mode).body(GetParam().body)});
  auto fetched = runOnLoop(executor, fetch(transport(), get(server.origin() + "/body")));
  ASSERT_TRUE(fetched.succeeded());
  EXPECT_EQ(fetched.get().head.declaredLength, GetParam().declared);
  EXPECT_EQ(fetched.get().body, GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(Cases, SoupTransportLength,
                         ::testing::Values(LengthCase{"ContentLength", Answer::Mode::length, "abc", 3},
                                           LengthCase{"Chunked", Answer::Mode::chunked, "abc", std::nullopt},
                                           LengthCase{"EmptyIsZeroNotUnknown", Answer::Mode::length, "", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SoupTransportTest, ARedirectIsTheFinalAnswer) {
  server.route("GET", "/redirect", {Answer().status(302).location("/target")});
  server.route("GET", "/target", {Answer().contentType("application/json").body("{}")});
  auto fetched = runOnLoop(executor, fetch(transport(), get(server.origin() + "/redirect")));
  ASSERT_TRUE(fetched.succeeded());
  EXPECT_EQ(fetched.get().head.status, 302);
  EXPECT_EQ(fetched.get().head.header("Location"), "/target");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/redirect");
}

TEST_F(SoupTransportTest, ACookieFromTheServerIsNeverSentBack) {
  server.route("GET", "/login", {Answer().setCookie("session=abc; Path=/; Secure").body("ok")});
  server.route("GET", "/next", {Answer().body("ok")});
  auto& soup = transport();
  ASSERT_TRUE(runOnLoop(executor, fetch(soup, get(server.origin() + "/login"))).succeeded());
  ASSERT_TRUE(runOnLoop(executor, fetch(soup, get(server.origin() + "/next"))).succeeded());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Cookie"), std::nullopt);
}

// The URL carries credentials, which an authentication manager would answer the 401 with by
// sending the request again; without one the caller gets the 401 itself.
TEST_F(SoupTransportTest, A401ComesBackUntouched) {
  server.route("GET", "/private",
               {Answer()
                    .status(401)
                    .header("WWW-Authenticate", "Basic realm=\"halvo\"")
                    .contentType("application/json")
                    .body(R"({"code":"access_expired"})")});
  auto url = "https://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/private";
  auto fetched = runOnLoop(executor, fetch(transport(), get(url)));
  ASSERT_TRUE(fetched.succeeded());
  EXPECT_EQ(fetched.get().head.status, 401);
  EXPECT_EQ(fetched.get().body, R"({"code":"access_expired"})");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
}

class SoupTransportCap : public SoupTransportTest, public ::testing::WithParamInterface<Answer::Mode> {};

// A body over the caller's cap stops at the cap, and the connection goes with it instead of
// being read to its end: 1 MiB at 16 KiB every 250 ms takes the server almost 16 s.
TEST_P(SoupTransportCap, StopsABodyOverTheCallersCap) {
  constexpr std::size_t kCap = 64 * 1024;
  constexpr auto kWholeBody = 63 * 250ms;
  server.route("GET", "/small", {Answer().body("ok")});
  server.route("GET", "/big",
               {Answer().mode(GetParam()).bodySize(1024 * 1024).chunkSize(16 * 1024).delayBetweenChunks(250ms)});
  auto& soup = transport();
  ASSERT_TRUE(runOnLoop(executor, fetch(soup, get(server.origin() + "/small"))).succeeded());
  // The connection of an answer read to its end stays open for the next request.
  EXPECT_EQ(establishedConnectionsTo(server.port()), 1);

  auto begun = Steady::now();
  auto fetched = runOnLoop(executor, fetch(soup, get(server.origin() + "/big"), kCap));

  ASSERT_TRUE(fetched.succeeded());
  EXPECT_TRUE(fetched.get().stoppedAtCap);
  EXPECT_LE(fetched.get().body.size(), kCap + 16 * 1024);
  if (GetParam() == Answer::Mode::length) {
    EXPECT_TRUE(fetched.get().body.empty()) << "the declared length alone is over the cap";
  }
  EXPECT_EQ(fetched.get().readAfterCancel, Kind::cancelled);
  EXPECT_TRUE(connectionsClose());
  EXPECT_LT(Steady::now() - begun, kWholeBody / 2) << "the body was read to its end";
}

INSTANTIATE_TEST_SUITE_P(Modes, SoupTransportCap, ::testing::Values(Answer::Mode::length, Answer::Mode::chunked),
                         [](const auto& info) {
                           return std::string(info.param == Answer::Mode::length ? "DeclaredLength" : "Chunked");
                         });

struct SlowCase {
  const char* name;
  HttpTransport::Limits limits;
  Answer answer;
  std::chrono::milliseconds earliest;
};

class SoupTransportSlow : public SoupTransportTest, public ::testing::WithParamInterface<SlowCase> {};

// libsoup counts the idle time-out in whole seconds, so the idle cases wait for 1 s; the total
// deadline is our own timer and keeps its milliseconds.
TEST_P(SoupTransportSlow, EndsASlowAnswerWithTimeout) {
  server.route("GET", "/slow", {GetParam().answer});
  auto begun = Steady::now();
  auto fetched = runOnLoop(executor, fetch(transport(GetParam().limits), get(server.origin() + "/slow")));
  auto took = Steady::now() - begun;
  ASSERT_FALSE(fetched.succeeded());
  EXPECT_EQ(transportErrorOf(fetched.error), Kind::timeout);
  EXPECT_GE(took, GetParam().earliest);
  EXPECT_LT(took, kSoonEnough);
  EXPECT_TRUE(connectionsClose(kSoonEnough));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SoupTransportSlow,
    ::testing::Values(
        SlowCase{"IdleWaitingForTheHead", {1s, kLate}, Answer().body("late").delayBeforeHead(kLate), 900ms},
        SlowCase{"IdleBetweenChunks",
                 {1s, kLate},
                 Answer().mode(Answer::Mode::chunked).body("first-second").chunkSize(6).delayBetweenChunks(kLate),
                 900ms},
        SlowCase{"DeadlineWaitingForTheHead", {kLate, 600ms}, Answer().body("late").delayBeforeHead(kLate), 550ms},
        // 4 bytes every 200 ms for 80 s.
        SlowCase{"DeadlineWhileChunksKeepComing",
                 {kLate, 600ms},
                 Answer().mode(Answer::Mode::chunked).bodySize(1600).chunkSize(4).delayBetweenChunks(200ms),
                 550ms}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends the request and reads the whole answer, keeping the exchange in `kept`, which outlives
// the task: only the task's cancellation itself can then stop a transfer that is reading a body.
Task<void> readKeepingTheExchange(HttpTransport& transport, HttpRequest request,
                                  std::shared_ptr<std::unique_ptr<HttpExchange>> kept) {
  auto exchange = co_await transport.send(std::move(request));
  *kept = std::move(exchange);
  for (;;) {
    auto chunk = co_await (*kept)->nextChunk();
    if (!chunk) break;
  }
}

class SoupTransportTaskCancel : public SoupTransportTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SoupTransportTaskCancel, EndsTheTransferAtOnceWithCancelled) {
  bool whileReadingTheBody = GetParam();
  server.route("GET", "/slow",
               {whileReadingTheBody
                    ? Answer().mode(Answer::Mode::chunked).body("first-second").chunkSize(6).delayBetweenChunks(kLate)
                    : Answer().body("late").delayBeforeHead(kLate)});
  auto kept = std::make_shared<std::unique_ptr<HttpExchange>>();
  LoopTask<void> running(executor, readKeepingTheExchange(transport(), get(server.origin() + "/slow"), kept));
  if (whileReadingTheBody) {
    // The head comes with the first chunk; the second one is a minute away.
    ASSERT_TRUE(test::iterateUntil(executor.context(), [&kept] { return *kept != nullptr; }));
  } else {
    // The request is on the wire; its head is a minute away.
    ASSERT_TRUE(test::iterateUntilObserved(executor.context(), [this] { return !server.requests().empty(); }));
    ASSERT_EQ(*kept, nullptr);
  }
  auto cancelled = Steady::now();
  running.cancel();
  auto& outcome = running.wait();
  EXPECT_THROW(outcome.get(), Cancelled);
  EXPECT_LT(Steady::now() - cancelled, kSoonEnough);
  EXPECT_TRUE(connectionsClose(kSoonEnough));
}

INSTANTIATE_TEST_SUITE_P(Cases, SoupTransportTaskCancel, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "WhileReadingTheBody" : "WaitingForTheHead");
});

TEST_F(SoupTransportTest, AnUntrustedCertificateFailsWithTls) {
  StandInServer untrusted(StandInServer::Certificate::untrusted);
  untrusted.route("GET", "/", {Answer().body("never")});
  auto fetched = runOnLoop(executor, fetch(transport(), get(untrusted.origin() + "/")));
  ASSERT_FALSE(fetched.succeeded());
  EXPECT_EQ(transportErrorOf(fetched.error), Kind::tls);
  EXPECT_TRUE(untrusted.requests().empty());
}

// A loopback port that was free a moment ago; nothing listens on it.
int unusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

TEST_F(SoupTransportTest, ARefusedConnectionFailsWithConnect) {
  auto url = "https://127.0.0.1:" + std::to_string(unusedPort()) + "/";
  auto fetched = runOnLoop(executor, fetch(transport(), get(url)));
  ASSERT_FALSE(fetched.succeeded());
  EXPECT_EQ(transportErrorOf(fetched.error), Kind::connect);
}

// The compressed form of `text`, as a server that applies gzip sends it.
std::string gzipped(const std::string& text) {
  auto compressor = GObjectPtr<GZlibCompressor>::adopt(g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 9));
  std::string compressed;
  std::size_t consumed = 0;
  for (;;) {
    char buffer[64 * 1024];
    gsize read = 0;
    gsize written = 0;
    GError* rawError = nullptr;
    const auto result =
        g_converter_convert(G_CONVERTER(compressor.get()), text.data() + consumed, text.size() - consumed, buffer,
                            sizeof buffer, G_CONVERTER_INPUT_AT_END, &read, &written, &rawError);
    GErrorPtr error(rawError);
    EXPECT_NE(result, G_CONVERTER_ERROR) << (error ? error->message : "");
    consumed += read;
    compressed.append(buffer, written);
    if (result != G_CONVERTER_CONVERTED) return compressed;
  }
}

// A small compressed answer can inflate to any size: the transport asks for no content coding,
// and an answer coded all the same arrives as it was sent, so the declared length is what the
// caller counts against its cap.
TEST_F(SoupTransportTest, AsksForNoContentCodingAndDeliversTheDeclaredBytes) {
  const std::string compressed = gzipped(std::string(5'000'000, ' '));
  ASSERT_LT(compressed.size(), 10'000u);
  server.route("GET", "/coded",
               {Answer().contentType("application/json").header("Content-Encoding", "gzip").body(compressed)});
  auto fetched = runOnLoop(executor, fetch(transport(), get(server.origin() + "/coded")));
  ASSERT_TRUE(fetched.succeeded());
  EXPECT_EQ(fetched.get().head.declaredLength, compressed.size());
  EXPECT_EQ(fetched.get().body.size(), compressed.size());
  EXPECT_TRUE(fetched.get().body == compressed);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept-Encoding"), std::nullopt);
}

// A request over plain HTTP would carry its credentials in the clear: it is refused before any
// connection is made (nothing listens on the port, which would fail to connect otherwise).
TEST_F(SoupTransportTest, RefusesURLsThatAreNotHttps) {
  const std::string port = std::to_string(unusedPort());
  for (const std::string& url : {"http://127.0.0.1:" + port + "/", "HTTP://127.0.0.1:" + port + "/api",
                                "ftp://127.0.0.1:" + port + "/", std::string("https:///nohost")}) {
    SCOPED_TRACE(url);
    auto fetched = runOnLoop(executor, fetch(transport(), get(url, {{"Authorization", "Bearer secret"}})));
    ASSERT_FALSE(fetched.succeeded());
    EXPECT_EQ(transportErrorOf(fetched.error), Kind::other);
  }
}

}  // namespace
}  // namespace halvo
