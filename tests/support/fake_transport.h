#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "platform/http_transport.h"
#include "platform/http_transport_factory.h"

namespace halvo::test {

// One scripted answer of FakeTransport: a head with its body in chunks, or a transport error,
// arriving after delays of virtual time.
//
// Timing on the virtual wire: the head arrives `delay` after `send`; the first chunk comes with
// the head, every later chunk `delayBetweenChunks` after the one before, and the end of the body
// right after the last chunk. An error of `failAfterChunks` takes the place of the next chunk
// (or of the end) and arrives when that chunk would have.
class Answer {
 public:
  // A body with its declared length, in 16 KiB chunks, with media type and Content-Type header.
  static Answer json(int status, std::string body = {});
  static Answer text(int status, std::string body, std::string mediaType = "text/plain");
  // No Content-Type and a declared length of 0.
  static Answer empty(int status);
  // `send` throws this error instead of returning a head.
  static Answer error(TransportError::Kind kind, std::string detail = {});

  Answer& header(std::string name, std::string value);
  Answer& mediaType(std::string type);
  Answer& declaredLength(std::optional<std::uint64_t> length);
  // Replaces the body with these chunks and makes its length unknown, as a chunked answer is.
  Answer& chunked(std::vector<std::string> chunks);
  Answer& delay(Duration beforeHead);
  Answer& delayBetweenChunks(Duration between);
  Answer& failAfterChunks(std::size_t count, TransportError::Kind kind, std::string detail = {});

  // Restricts the answer to requests with this URL or method; unrestricted answers match any.
  Answer& forUrl(std::string url);
  Answer& forMethod(std::string method);

 private:
  friend class FakeTransport;
  struct Failure {
    std::size_t afterChunks;
    TransportError error;
  };

  std::optional<std::string> url_;
  std::optional<std::string> method_;
  HttpResponseHead head_;
  std::vector<std::string> chunks_;
  Duration delayBeforeHead_{0};
  Duration delayBetweenChunks_{0};
  std::optional<TransportError> errorAtSend_;
  std::optional<Failure> errorAfterChunks_;
};

// A scriptable HttpTransport on the manual executor's virtual clock. It records every request
// (method, URL, headers in their order, body), answers each with the first queued Answer that
// matches it, and throws TransportError::other for a request nothing was scripted for.
//
// With Limits it keeps them as the real transport does, on virtual time: a wait for the head or
// for a chunk that would last longer than the idle time-out ends with TransportError::timeout
// when the idle time-out passes, and so does any wait that would end after the total deadline
// (counted from `send`); a wait that ends exactly at a limit still delivers.
//
// Cancelling the awaiting task throws `Cancelled` at once. An exchange stopped before its body
// ended (by `cancel`, by being destroyed, or by its task being cancelled) counts as cancelled; a
// request sent by a task that is already cancelled never goes on the wire and is not recorded.
class FakeTransport final : public HttpTransport {
 public:
  explicit FakeTransport(ManualExecutor& executor, std::optional<Limits> limits = std::nullopt);
  ~FakeTransport() override;
  FakeTransport(const FakeTransport&) = delete;
  FakeTransport& operator=(const FakeTransport&) = delete;

  void enqueue(Answer answer);
  std::size_t pendingAnswers() const;

  // Runs for every request while it is on the wire: after `send` was called and before its head
  // (or error) arrives, from the executor's loop rather than inside `send`.
  void onSend(std::function<void(const HttpRequest&)> hook);

  const std::vector<HttpRequest>& requests() const;
  // Whether the transfer of the request at `index` was stopped before it ended.
  bool wasCancelled(std::size_t index) const;
  // The indexes of every such request, in order.
  std::vector<std::size_t> cancelledExchanges() const;

  Task<std::unique_ptr<HttpExchange>> send(HttpRequest request) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Makes a FakeTransport with the limits each client asks for, as the production factory makes a
// libsoup session per client. Each transport made takes the next queued answer, when there is one.
// It records the limits asked for and every request sent on any of its transports, and holds the
// transports only weakly, so a test sees whether a client dropped its own.
class RecordingTransportFactory final : public HttpTransportFactory {
 public:
  explicit RecordingTransportFactory(ManualExecutor& executor) : executor_(executor) {}

  std::shared_ptr<HttpTransport> makeTransport(HttpTransport::Limits limits) override;

  std::deque<Answer> answers;
  std::vector<HttpTransport::Limits> limitsAsked;
  std::vector<std::weak_ptr<FakeTransport>> made;
  std::vector<HttpRequest> requests;

 private:
  ManualExecutor& executor_;
};

}  // namespace halvo::test
