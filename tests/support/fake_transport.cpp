/*
 * Plays queued answers as virtual HTTP exchanges on a ManualExecutor's clock. `send` records the
 * request, takes the first matching Script from the shared State and waits on the virtual wire for
 * the head; the FakeExchange it returns reads chunks through `readOn`, and each read is again a
 * timed wait. A Flight holds one request's progress and is shared by its exchange and its reads.
 * Every flight holds the State, so exchanges outlive the transport that made them. Waits go
 * through `waitOnWire`, which keeps the limits and turns stops, task cancellation and time-outs
 * into the errors the reads throw.
 */
#include "support/fake_transport.h"

#include <algorithm>
#include <utility>

#include "base/sleep.h"
#include "base/suspend.h"

namespace halvo::test {

namespace {

constexpr std::size_t kChunkSize = 16 * 1024;

// An empty body yields no chunks, so its first read ends the body; a 40,000-byte body yields
// chunks of 16,384, 16,384 and 7,232 bytes.
std::vector<std::string> split(const std::string& body) {
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < body.size(); at += kChunkSize) chunks.push_back(body.substr(at, kChunkSize));
  return chunks;
}

// What an Answer scripts, in the form the transport plays it.
struct Script {
  std::optional<std::string> url;
  std::optional<std::string> method;
  HttpResponseHead head;
  std::vector<std::string> chunks;
  Duration delayBeforeHead{0};
  Duration delayBetweenChunks{0};
  std::optional<TransportError> errorAtSend;
  std::optional<std::size_t> failAfterChunks;
  std::optional<TransportError> chunkError;
};

// Kept per request at the same index as `requests`, so `wasCancelled` and `cancelledExchanges`
// report by position.
struct Record {
  bool cancelled = false;
};

}  // namespace

struct FakeTransport::State {
  ManualExecutor* executor = nullptr;
  std::optional<Limits> limits;
  std::deque<Script> answers;
  std::function<void(const HttpRequest&)> hook;
  std::vector<HttpRequest> requests;
  std::vector<Record> records;

  // Scripts are searched in queue order and unset fields match anything, so an unrestricted answer
  // queued earlier wins over a restricted one queued later for the same request.
  std::optional<Script> take(const HttpRequest& request) {
    auto found = std::find_if(answers.begin(), answers.end(), [&request](const Script& script) {
      return (!script.url || *script.url == request.url) && (!script.method || *script.method == request.method);
    });
    if (found == answers.end()) return std::nullopt;
    Script script = std::move(*found);
    answers.erase(found);
    return script;
  }
};

namespace {

using State = FakeTransport::State;

// A wait on the virtual wire. Only its timer owns it, so an executor that drops the timer drops
// the waiting task with it instead of keeping it alive for good.
struct Wire {
  std::optional<Resumer<void>> resumer;
};

// One request from `send` to the end of its body.
struct Flight {
  enum class Phase { open, ended, stopped, failed };

  std::shared_ptr<State> state;
  std::size_t index = 0;
  Script script;
  // Absolute virtual uptime at which the total deadline passes; set only when the transport has
  // limits, which `waitOnWire` relies on when it dereferences it.
  std::optional<Duration> deadlineAt;
  std::size_t delivered = 0;
  Phase phase = Phase::open;
  std::optional<TransportError> failure;
  // Weak, so only the timer keeps the current wait alive; it expires once the timer has fired or
  // been cancelled.
  std::weak_ptr<Wire> wire;
  // Zero when no timer is pending; the timer's own callback clears it when it fires.
  TimerId timer = 0;

  ManualExecutor& executor() const { return *state->executor; }

  void fail(TransportError error) {
    phase = Phase::failed;
    failure = std::move(error);
  }

  // Stops the transfer before its end; a read in flight ends with TransportError::cancelled.
  void stop() {
    // A transfer that ended or failed is left as it was, so destroying a finished exchange does
    // not count it as cancelled.
    if (phase != Phase::open) return;
    phase = Phase::stopped;
    state->records[index].cancelled = true;
    // A live wire means a head wait or read is still pending: failing its resumer wakes it with
    // the cancelled error, and cancelling the timer drops the wire.
    if (auto pending = wire.lock()) {
      pending->resumer->fail(TransportError(TransportError::Kind::cancelled, "cancelled"));
      executor().cancelTimer(std::exchange(timer, 0));
    }
  }

  // Used when the awaiting task was cancelled; the wait's onCancel handler has already failed the
  // resumer and cancelled the timer, so only the phase and the record change here.
  void taskCancelled() {
    if (phase != Phase::open) return;
    phase = Phase::stopped;
    state->records[index].cancelled = true;
  }
};

// Waits `delay` for the next thing to arrive, or less when a limit passes first, which then ends
// the transfer with TransportError::timeout. `first` runs from the loop once the wait has begun.
auto waitOnWire(std::shared_ptr<Flight> flight, Duration delay, std::function<void()> first = {}) {
  return suspendUntil<void>([flight, delay, first = std::move(first)](Resumer<void> resumer) {
    ManualExecutor& executor = flight->executor();
    Duration wait = delay;
    bool timesOut = false;
    if (const auto& limits = flight->state->limits) {
      // The limit is whichever passes first, counted from now. Example: an idle time-out of 30 s
      // with 10 s left to the deadline and a delay of 20 s waits 10 s, then fails with timeout; a
      // delay of exactly 10 s delivers.
      Duration limit = std::min(limits->idleTimeout, *flight->deadlineAt - executor.clock().uptime());
      if (delay > limit) {
        // A deadline already past gives a negative limit, clamped so the time-out fires at once.
        wait = std::max(limit, Duration::zero());
        timesOut = true;
      }
    }
    auto wire = std::make_shared<Wire>();
    wire->resumer.emplace(resumer);
    flight->wire = wire;
    std::weak_ptr<Flight> weak = flight;
    // The callback owns the wire, so its resumer lives until the timer fires or is cancelled, even
    // if the flight is gone.
    flight->timer = executor.postAfter(wait, [wire, weak, timesOut]() {
      auto flight = weak.lock();
      // Cleared first so a later `stop` does not cancel a timer that already ran.
      if (flight) flight->timer = 0;
      if (!timesOut) {
        wire->resumer->resume();
        return;
      }
      TransportError error(TransportError::Kind::timeout, "timed out");
      // Marking the flight failed makes every later read rethrow the same time-out.
      if (flight) flight->fail(error);
      wire->resumer->fail(error);
    });
    resumer.onCancel([weak](Resumer<void>& self) {
      self.fail(Cancelled{});
      if (auto flight = weak.lock()) flight->executor().cancelTimer(std::exchange(flight->timer, 0));
    });
    // Posted after the timer is set, so the hook runs from the loop while the request is on the
    // wire, never inside `send`.
    if (first) executor.post(std::move(first));
  });
}

Task<std::optional<std::string>> readOn(std::shared_ptr<Flight> flight) {
  using Phase = Flight::Phase;
  if (flight->phase == Phase::ended) co_return std::nullopt;
  if (flight->phase == Phase::failed) throw *flight->failure;
  if (flight->phase == Phase::stopped) throw TransportError(TransportError::Kind::cancelled, "cancelled");
  const Script& script = flight->script;
  // A failure count past the last chunk is clamped to the chunk count, so its error replaces the
  // end of the body. Example: three chunks with failAfterChunks(5) deliver all three, then the
  // fourth read waits `delayBetweenChunks` and throws the chunk error.
  std::size_t failAt = std::min(script.failAfterChunks.value_or(script.chunks.size() + 1), script.chunks.size());
  bool failsNow = script.failAfterChunks && flight->delivered == failAt;
  // The end comes with no wait after the last chunk, but still times out if the total deadline
  // passed meanwhile; exactly at the deadline it ends normally.
  if (!failsNow && flight->delivered == script.chunks.size()) {
    if (flight->deadlineAt && flight->executor().clock().uptime() > *flight->deadlineAt) {
      flight->fail(TransportError(TransportError::Kind::timeout, "timed out"));
      throw *flight->failure;
    }
    flight->phase = Phase::ended;
    co_return std::nullopt;
  }
  try {
    // The first chunk arrives with the head, so it waits zero; time-outs leave here as
    // TransportError, and only Cancelled is caught.
    co_await waitOnWire(flight, flight->delivered == 0 ? Duration::zero() : script.delayBetweenChunks);
  } catch (const Cancelled&) {
    flight->taskCancelled();
    throw;
  }
  if (failsNow) {
    flight->fail(*script.chunkError);
    throw *flight->failure;
  }
  co_return script.chunks[flight->delivered++];
}

class FakeExchange final : public HttpExchange {
 public:
  explicit FakeExchange(std::shared_ptr<Flight> flight) : flight_(std::move(flight)) {}
  // Destroying an exchange mid-body stops it, so it is recorded as cancelled.
  ~FakeExchange() override { flight_->stop(); }
  FakeExchange(const FakeExchange&) = delete;
  FakeExchange& operator=(const FakeExchange&) = delete;

  const HttpResponseHead& head() const override { return flight_->script.head; }
  Task<std::optional<std::string>> nextChunk() override { return readOn(flight_); }
  void cancel() override { flight_->stop(); }

 private:
  std::shared_ptr<Flight> flight_;
};

Task<std::unique_ptr<HttpExchange>> sendOn(std::shared_ptr<State> state, HttpRequest request) {
  // A task already cancelled throws here, before the request is recorded or takes an answer.
  co_await checkCancellation();
  auto flight = std::make_shared<Flight>();
  flight->state = state;
  // Taken before the push, so the index equals the request's position in both vectors.
  flight->index = state->requests.size();
  state->requests.push_back(request);
  state->records.emplace_back();
  // The total deadline counts from `send`, so the head wait and every read share it.
  if (state->limits) flight->deadlineAt = state->executor->clock().uptime() + state->limits->totalDeadline;

  auto script = state->take(request);
  // The request stays recorded although nothing answers it, and the hook never runs for it.
  if (!script) {
    throw TransportError(TransportError::Kind::other, "no scripted answer for " + request.method + " " + request.url);
  }
  std::function<void()> hook;
  // The hook gets its own copy of the request, since it runs later from the loop.
  if (state->hook) hook = [hook = state->hook, request]() { hook(request); };
  try {
    co_await waitOnWire(flight, script->delayBeforeHead, std::move(hook));
  } catch (const Cancelled&) {
    flight->taskCancelled();
    throw;
  }
  // An error at send arrives only after the scripted head delay.
  if (script->errorAtSend) {
    flight->fail(*script->errorAtSend);
    throw *flight->failure;
  }
  flight->script = std::move(*script);
  co_return std::make_unique<FakeExchange>(std::move(flight));
}

}  // namespace

Answer Answer::json(int status, std::string body) { return text(status, std::move(body), "application/json"); }

Answer Answer::text(int status, std::string body, std::string mediaType) {
  Answer answer;
  answer.head_.status = status;
  answer.head_.declaredLength = body.size();
  // Sets both the head's media type and a Content-Type header; `mediaType` later changes only the
  // former.
  answer.head_.mediaType = mediaType;
  answer.head_.headers.emplace_back("Content-Type", std::move(mediaType));
  answer.chunks_ = split(body);
  return answer;
}

Answer Answer::empty(int status) {
  Answer answer;
  answer.head_.status = status;
  answer.head_.declaredLength = 0;
  return answer;
}

Answer Answer::error(TransportError::Kind kind, std::string detail) {
  Answer answer;
  answer.errorAtSend_.emplace(kind, std::move(detail));
  return answer;
}

Answer& Answer::header(std::string name, std::string value) {
  head_.headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Answer& Answer::mediaType(std::string type) {
  head_.mediaType = std::move(type);
  return *this;
}

Answer& Answer::declaredLength(std::optional<std::uint64_t> length) {
  head_.declaredLength = length;
  return *this;
}

Answer& Answer::chunked(std::vector<std::string> chunks) {
  chunks_ = std::move(chunks);
  head_.declaredLength.reset();
  return *this;
}

Answer& Answer::delay(Duration beforeHead) {
  delayBeforeHead_ = beforeHead;
  return *this;
}

Answer& Answer::delayBetweenChunks(Duration between) {
  delayBetweenChunks_ = between;
  return *this;
}

Answer& Answer::failAfterChunks(std::size_t count, TransportError::Kind kind, std::string detail) {
  errorAfterChunks_.emplace(Failure{count, TransportError(kind, std::move(detail))});
  return *this;
}

Answer& Answer::forUrl(std::string url) {
  url_ = std::move(url);
  return *this;
}

Answer& Answer::forMethod(std::string method) {
  method_ = std::move(method);
  return *this;
}

// The executor is kept by pointer and must outlive the transport and every exchange it made.
FakeTransport::FakeTransport(ManualExecutor& executor, std::optional<Limits> limits)
    : state_(std::make_shared<State>()) {
  state_->executor = &executor;
  state_->limits = limits;
}

FakeTransport::~FakeTransport() = default;

void FakeTransport::enqueue(Answer answer) {
  Script script;
  script.url = std::move(answer.url_);
  script.method = std::move(answer.method_);
  script.head = std::move(answer.head_);
  script.chunks = std::move(answer.chunks_);
  script.delayBeforeHead = answer.delayBeforeHead_;
  script.delayBetweenChunks = answer.delayBetweenChunks_;
  script.errorAtSend = std::move(answer.errorAtSend_);
  if (answer.errorAfterChunks_) {
    script.failAfterChunks = answer.errorAfterChunks_->afterChunks;
    script.chunkError = std::move(answer.errorAfterChunks_->error);
  }
  state_->answers.push_back(std::move(script));
}

// Counts scripts not yet taken, including any that no request has matched.
std::size_t FakeTransport::pendingAnswers() const { return state_->answers.size(); }

void FakeTransport::onSend(std::function<void(const HttpRequest&)> hook) { state_->hook = std::move(hook); }

const std::vector<HttpRequest>& FakeTransport::requests() const { return state_->requests; }

bool FakeTransport::wasCancelled(std::size_t index) const {
  // An index past the last request reads as not cancelled.
  return index < state_->records.size() && state_->records[index].cancelled;
}

std::vector<std::size_t> FakeTransport::cancelledExchanges() const {
  std::vector<std::size_t> cancelled;
  for (std::size_t i = 0; i < state_->records.size(); ++i) {
    if (state_->records[i].cancelled) cancelled.push_back(i);
  }
  return cancelled;
}

Task<std::unique_ptr<HttpExchange>> FakeTransport::send(HttpRequest request) {
  return sendOn(state_, std::move(request));
}

// Each transport gets at most one answer from this queue; further ones must be enqueued on it
// directly.
std::shared_ptr<HttpTransport> RecordingTransportFactory::makeTransport(HttpTransport::Limits limits) {
  auto transport = std::make_shared<FakeTransport>(executor_, limits);
  if (!answers.empty()) {
    transport->enqueue(std::move(answers.front()));
    answers.pop_front();
  }
  // Requests reach `requests` through the send hook, so a request that found no scripted answer is
  // missing here though its transport recorded it; the hook holds `this`, so the factory must
  // outlive every send on its transports.
  transport->onSend([this](const HttpRequest& request) { requests.push_back(request); });
  limitsAsked.push_back(limits);
  made.push_back(transport);
  return transport;
}

}  // namespace halvo::test
