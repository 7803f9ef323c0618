#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/task.h"

namespace halvo {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string url;
  // In the order the caller gives them; the transport hands them on in this order.
  HttpHeaders headers;
  std::optional<std::string> body;
};

// What arrives before the body. A redirect is never followed: a 3xx is the final answer.
struct HttpResponseHead {
  int status = 0;
  // The declared Content-Length, or none when the length is unknown (distinct from 0).
  std::optional<std::uint64_t> declaredLength;
  // The media type without parameters, as the server wrote it ("application/json"); empty when
  // the answer has no Content-Type.
  std::string mediaType;
  HttpHeaders headers;

  std::optional<std::string> header(std::string_view name) const;
};

// A failure of the transfer itself, as opposed to an answer the caller does not like.
class TransportError : public std::runtime_error {
 public:
  enum class Kind { timeout, cancelled, tls, connect, other };

  TransportError(Kind kind, std::string detail);

  Kind kind() const { return kind_; }
  // The platform's own description, for status texts that carry an error's description.
  const std::string& detail() const { return detail_; }

  bool operator==(const TransportError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
  std::string detail_;
};

// One request on the wire, after its head has arrived. Destroying it cancels the transfer.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;

  virtual const HttpResponseHead& head() const = 0;

  // The next piece of the body as it arrives, or none at the end. Throws TransportError when the
  // transfer fails or times out and `Cancelled` when the awaiting task is cancelled.
  virtual Task<std::optional<std::string>> nextChunk() = 0;

  // Stops the transfer at once, for example when the caller's byte cap is exceeded.
  virtual void cancel() = 0;
};

// Native HTTPS for one client: no cookies, no cache, no authentication manager, no redirects,
// system trust only. The idle time-out bounds the wait for each read; the total deadline bounds
// the whole transfer from `send` to the last chunk and cancels it when it passes.
class HttpTransport {
 public:
  struct Limits {
    Duration idleTimeout;
    Duration totalDeadline;
  };

  virtual ~HttpTransport() = default;

  // Sends the request and returns once the answer's head has arrived. Throws TransportError for
  // a failed transfer and `Cancelled` when the awaiting task is cancelled (the transfer stops).
  virtual Task<std::unique_ptr<HttpExchange>> send(HttpRequest request) = 0;
};

}  // namespace halvo
