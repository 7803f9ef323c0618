/*
 * Tests FakeTransport: queued answers are matched against requests and played on the
 * ManualExecutor's virtual clock, with delays, idle and total limits, injected errors and
 * cancellation. Each test drives `fetch`, which logs each head, chunk and ending together with the
 * virtual time it was seen. This makes every expected Log a timeline of one transfer. Tests move
 * time only through executor.advance, so nothing happens between advances except work that is
 * already due.
 */
#include "support/fake_transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "support/run_task.h"

namespace halvo::test {
namespace {

using namespace std::chrono_literals;
using Kind = TransportError::Kind;
using Log = std::vector<std::string>;

// Turns an error kind into the word the expected logs use; Kind::other and any kind not listed
// both give "other".
std::string kindName(Kind kind) {
  switch (kind) {
    case Kind::timeout:
      return "timeout";
    case Kind::cancelled:
      return "cancelled";
    case Kind::tls:
      return "tls";
    case Kind::connect:
      return "connect";
    case Kind::other:
      break;
  }
  return "other";
}

// Builds a GET with no headers and no body.
HttpRequest get(std::string url) { return HttpRequest{"GET", std::move(url), {}, std::nullopt}; }

// Sends one request and logs, with the virtual time of each, the head, every chunk and how the
// transfer ended; with a cap it cancels the exchange once more bytes than that have arrived.
Task<void> fetch(FakeTransport& transport, ManualExecutor& executor, HttpRequest request, std::shared_ptr<Log> log,
                 std::optional<std::size_t> cap = std::nullopt) {
  // Stamps each entry with the executor's uptime; the expected logs show it in milliseconds, so a
  // 2s delay reads "@2000".
  auto at = [&executor]() { return " @" + std::to_string(executor.clock().uptime().count()); };
  try {
    auto exchange = co_await transport.send(std::move(request));
    log->push_back("head " + std::to_string(exchange->head().status) + at());
    std::size_t total = 0;
    // The loop ends when nextChunk yields an empty optional, which is the normal end of the body.
    while (auto chunk = co_await exchange->nextChunk()) {
      log->push_back("chunk " + *chunk + at());
      total += chunk->size();
      // The cap is checked after adding the chunk. With cap 5 and chunks "aaaa", "bbbb", the total
      // is 4 and then 8, so the cancel follows the second chunk.
      if (cap && total > *cap) {
        exchange->cancel();
        log->push_back("cancel" + at());
        co_return;
      }
    }
    log->push_back("end" + at());
  } catch (const TransportError& error) {
    log->push_back(kindName(error.kind()) + at());
  } catch (const Cancelled&) {
    log->push_back("Cancelled" + at());
  }
}

// The log sits behind a shared_ptr so the coroutine can hold it for as long as it runs.
struct FakeTransportTest : ::testing::Test {
  ManualExecutor executor;
  std::shared_ptr<Log> log = std::make_shared<Log>();

  // Runs until idle before returning, so whatever is due at the current virtual time has been
  // logged; delayed steps wait for executor.advance.
  Started<void> run(FakeTransport& transport, HttpRequest request, std::optional<std::size_t> cap = std::nullopt) {
    auto started = start(executor, fetch(transport, executor, std::move(request), log, cap));
    executor.runUntilIdle();
    return started;
  }
};

// Answers are tried in queue order and the first that matches is used. A GET to /c skips the
// /b-only and POST-only answers and takes "any". The POST then takes "post" and /b takes 201. /d
// finds nothing left and fails at send with kind other, but it is still recorded as the fourth
// request.
TEST_F(FakeTransportTest, RecordsRequestsAndAnswersWithTheFirstAnswerThatMatches) {
  FakeTransport transport(executor);
  transport.enqueue(Answer::json(201, "b").forUrl("https://h/b"));
  transport.enqueue(Answer::json(202, "post").forMethod("POST"));
  transport.enqueue(Answer::json(200, "any"));

  run(transport, get("https://h/c"));
  HttpRequest post{"POST", "https://h/a", {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}}, "{}"};
  run(transport, post);
  run(transport, get("https://h/b"));
  run(transport, get("https://h/d"));

  EXPECT_EQ(*log, (Log{"head 200 @0", "chunk any @0", "end @0", "head 202 @0", "chunk post @0", "end @0", "head 201 @0",
                       "chunk b @0", "end @0", "other @0"}));
  ASSERT_EQ(transport.requests().size(), 4u);
  const auto& recorded = transport.requests()[1];
  EXPECT_EQ(recorded.method, "POST");
  EXPECT_EQ(recorded.url, "https://h/a");
  EXPECT_EQ(recorded.headers, (HttpHeaders{{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(recorded.body, "{}");
  EXPECT_EQ(transport.requests()[3].url, "https://h/d");
  EXPECT_EQ(transport.pendingAnswers(), 0u);
}

// Three exchanges are read in turn on one task: a 40000-byte JSON body, a chunked body, and an
// empty 204.
TEST_F(FakeTransportTest, HeadsDeclareTheirLengthAndMediaType) {
  FakeTransport transport(executor);
  transport.enqueue(Answer::json(200, std::string(40000, 'x')));
  transport.enqueue(Answer::json(200).chunked({"a", "b"}).header("X-Extra", "1"));
  transport.enqueue(Answer::empty(204));
  auto heads = std::make_shared<std::vector<HttpResponseHead>>();
  auto chunkSizes = std::make_shared<std::vector<std::size_t>>();
  auto collect = [](FakeTransport& transport, std::shared_ptr<std::vector<HttpResponseHead>> heads,
                    std::shared_ptr<std::vector<std::size_t>> sizes) -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      auto exchange = co_await transport.send(get("https://h/"));
      heads->push_back(exchange->head());
      while (auto chunk = co_await exchange->nextChunk()) sizes->push_back(chunk->size());
    }
  };
  auto outcome = runTask(executor, collect(transport, heads, chunkSizes));
  ASSERT_TRUE(outcome.succeeded());
  ASSERT_EQ(heads->size(), 3u);
  EXPECT_EQ((*heads)[0].declaredLength, 40000u);
  EXPECT_EQ((*heads)[0].mediaType, "application/json");
  EXPECT_EQ((*heads)[0].header("content-type"), "application/json");
  EXPECT_EQ((*heads)[1].declaredLength, std::nullopt);
  EXPECT_EQ((*heads)[1].header("X-Extra"), "1");
  EXPECT_EQ((*heads)[2].status, 204);
  EXPECT_EQ((*heads)[2].declaredLength, 0u);
  EXPECT_EQ((*heads)[2].mediaType, "");
  // The body of 40000 bytes arrives in pieces of at most 16384: 16384 + 16384 + 7232. The chunked
  // answer gives its two one-byte chunks as they were given.
  EXPECT_EQ(*chunkSizes, (std::vector<std::size_t>{16384, 16384, 7232, 1, 1}));
}

// The 2s delay comes before the head, and the first chunk comes with the head; chunks b and c
// follow 500ms apart, and the end is logged at the same time as the last chunk.
TEST_F(FakeTransportTest, DelaysPlayOnTheVirtualClock) {
  FakeTransport transport(executor);
  transport.enqueue(Answer::json(200).chunked({"a", "b", "c"}).delay(2s).delayBetweenChunks(500ms));
  auto started = run(transport, get("https://h/"));
  executor.advance(1999ms);
  EXPECT_TRUE(log->empty());
  executor.advance(1ms);
  EXPECT_EQ(*log, (Log{"head 200 @2000", "chunk a @2000"}));
  executor.advance(10s);
  EXPECT_EQ(*log, (Log{"head 200 @2000", "chunk a @2000", "chunk b @2500", "chunk c @3000", "end @3000"}));
  EXPECT_TRUE(started.finished());
  // A transfer read to its end does not count as cancelled.
  EXPECT_TRUE(transport.cancelledExchanges().empty());
}

// The hook sees the request at send time (@0), before the 1s answer delay has passed.
TEST_F(FakeTransportTest, TheSendHookRunsWhileTheRequestIsOnTheWire) {
  FakeTransport transport(executor);
  transport.enqueue(Answer::json(200, "{}").delay(1s));
  transport.onSend([this](const HttpRequest& request) {
    log->push_back("hook " + request.url + " @" + std::to_string(executor.clock().uptime().count()));
  });
  run(transport, get("https://h/x"));
  EXPECT_EQ(*log, (Log{"hook https://h/x @0"}));
  executor.advance(1s);
  EXPECT_EQ(log->at(1), "head 200 @1000");
}

// The requests start at 0, 1000 and 6000. The connect error arrives at send after its 300ms delay.
// failAfterChunks(2) fails one chunk interval after b (3000), in place of c. With only one chunk
// and failAfterChunks(5), the tls error comes right after "a", where the end would be.
TEST_F(FakeTransportTest, ErrorsArriveAtSendOrInPlaceOfAChunk) {
  FakeTransport transport(executor);
  transport.enqueue(Answer::error(Kind::connect).delay(300ms));
  transport.enqueue(Answer::json(200).chunked({"a", "b", "c"}).delayBetweenChunks(1s).failAfterChunks(2, Kind::other));
  transport.enqueue(Answer::json(200).chunked({"a"}).failAfterChunks(5, Kind::tls));
  run(transport, get("https://h/1"));
  executor.advance(1s);
  run(transport, get("https://h/2"));
  executor.advance(5s);
  run(transport, get("https://h/3"));
  EXPECT_EQ(*log, (Log{"connect @300", "head 200 @1000", "chunk a @1000", "chunk b @2000", "other @3000",
                       "head 200 @6000", "chunk a @6000", "tls @6000"}));
}

struct LimitCase {
  const char* name;
  Answer answer;
  Log expected;
};

class FakeTransportLimits : public FakeTransportTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(FakeTransportLimits, EndATransferWithTimeoutWhenTheyPass) {
  // The cases show that the first limit (3s) bounds any wait for the head or the next chunk, and
  // the second (5s) bounds the whole transfer from send.
  FakeTransport transport(executor, HttpTransport::Limits{3s, 5s});
  transport.enqueue(GetParam().answer);
  run(transport, get("https://h/"));
  executor.advance(1min);
  EXPECT_EQ(*log, GetParam().expected);
  // Whatever ended the transfer, no timer may be left behind.
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

// The cases, by the limits 3s idle and 5s total. A head at exactly 3s is in time. A 4s gap after
// the chunk at 1000 times out at 4000. Chunks every 2s keep the idle limit, but the total limit
// ends the transfer at 5000, just after chunk c. An error waits out its 2s delay.
INSTANTIATE_TEST_SUITE_P(
    Cases, FakeTransportLimits,
    ::testing::Values(LimitCase{"IdleBeforeHead", Answer::json(200, "a").delay(10s), {"timeout @3000"}},
                      LimitCase{"HeadExactlyAtTheIdleLimit",
                                Answer::json(200, "a").delay(3s),
                                {"head 200 @3000", "chunk a @3000", "end @3000"}},
                      LimitCase{"IdleBetweenChunks",
                                Answer::json(200).chunked({"a", "b"}).delay(1s).delayBetweenChunks(4s),
                                {"head 200 @1000", "chunk a @1000", "timeout @4000"}},
                      LimitCase{"TotalDeadlineWhileChunksKeepComing",
                                Answer::json(200).chunked({"a", "b", "c", "d"}).delay(1s).delayBetweenChunks(2s),
                                {"head 200 @1000", "chunk a @1000", "chunk b @3000", "chunk c @5000", "timeout @5000"}},
                      LimitCase{"ErrorAtSendStillWaitsForItsDelay", Answer::error(Kind::tls).delay(2s), {"tls @2000"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Cap 5 cancels the first exchange after "bbbb" at 1000. The second request, sent at 10000, is
// answered normally, and only exchange 0 is listed as cancelled.
TEST_F(FakeTransportTest, TheCallerCancellingAtItsCapStopsTheTransfer) {
  FakeTransport transport(executor);
  transport.enqueue(Answer::json(200).chunked({"aaaa", "bbbb", "cccc"}).delayBetweenChunks(1s));
  transport.enqueue(Answer::json(200, "ok"));
  run(transport, get("https://h/1"), 5);
  executor.advance(10s);
  run(transport, get("https://h/2"), 5);
  EXPECT_EQ(*log, (Log{"head 200 @0", "chunk aaaa @0", "chunk bbbb @1000", "cancel @1000", "head 200 @10000",
                       "chunk ok @10000", "end @10000"}));
  EXPECT_EQ(transport.cancelledExchanges(), (std::vector<std::size_t>{0}));
  EXPECT_FALSE(transport.wasCancelled(1));
}

// Cancelling the task ends the wait at once: at 1000 for the head and not at 10s, then at 2000 for
// chunk b. Both exchanges count as cancelled, including the one still waiting for its head.
TEST_F(FakeTransportTest, CancellingTheTaskThrowsCancelledAtOnce) {
  FakeTransport transport(executor);
  transport.enqueue(Answer::json(200, "a").delay(10s));
  transport.enqueue(Answer::json(200).chunked({"a", "b"}).delayBetweenChunks(10s));
  auto waitingForHead = run(transport, get("https://h/1"));
  executor.advance(1s);
  waitingForHead.cancel();
  executor.runUntilIdle();
  auto waitingForChunk = run(transport, get("https://h/2"));
  executor.advance(1s);
  waitingForChunk.cancel();
  executor.runUntilIdle();
  EXPECT_EQ(*log, (Log{"Cancelled @1000", "head 200 @1000", "chunk a @1000", "Cancelled @2000"}));
  EXPECT_EQ(transport.cancelledExchanges(), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

// Cancelled before the executor runs it, the task never calls send, so nothing is recorded and the
// answer stays queued.
TEST_F(FakeTransportTest, ATaskAlreadyCancelledSendsNothing) {
  FakeTransport transport(executor);
  transport.enqueue(Answer::json(200, "a"));
  auto started = start(executor, fetch(transport, executor, get("https://h/"), log));
  started.cancel();
  executor.runUntilIdle();
  EXPECT_EQ(*log, (Log{"Cancelled @0"}));
  EXPECT_TRUE(transport.requests().empty());
  EXPECT_EQ(transport.pendingAnswers(), 1u);
}

// Only a TransportError is caught here; any other exception leaves the task.
Task<void> readOnce(HttpExchange& exchange, std::shared_ptr<Log> log) {
  try {
    co_await exchange.nextChunk();
    log->push_back("read");
  } catch (const TransportError& error) {
    log->push_back(kindName(error.kind()));
  }
}

// Cancelling an exchange ends the read waiting on it with a TransportError of kind cancelled, not
// with Cancelled.
TEST_F(FakeTransportTest, DestroyingOrCancellingAnExchangeEndsAReadInFlight) {
  FakeTransport transport(executor);
  transport.enqueue(Answer::json(200).chunked({"a", "b"}).delayBetweenChunks(10s));
  transport.enqueue(Answer::json(200, "whole"));
  auto exchanges = std::make_shared<std::vector<std::unique_ptr<HttpExchange>>>();
  auto open = [](FakeTransport& transport,
                 std::shared_ptr<std::vector<std::unique_ptr<HttpExchange>>> into) -> Task<void> {
    // Both exchanges are opened before any body is read; the first chunk of exchange 0 is read
    // here, so the next read waits 10s for "b".
    for (int i = 0; i < 2; ++i) into->push_back(co_await transport.send(get("https://h/")));
    co_await into->at(0)->nextChunk();
  };
  ASSERT_TRUE(runTask(executor, open(transport, exchanges)).succeeded());
  auto pending = start(executor, readOnce(*exchanges->at(0), log));
  executor.runUntilIdle();
  exchanges->at(0)->cancel();
  executor.runUntilIdle();
  EXPECT_EQ(*log, (Log{"cancelled"}));
  // An exchange dropped before its end counts as cancelled; one never read is dropped the same way.
  exchanges->clear();
  EXPECT_EQ(transport.cancelledExchanges(), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

}  // namespace
}  // namespace halvo::test
