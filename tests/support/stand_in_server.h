#pragma once

// The loopback HTTPS stand-in for the Halvo server (tests/support/stand_in_server.py), run as a
// child process of the test. It needs the test session's TLS folder (test-session.sh --tls), and
// its "trusted" certificate verifies only inside that session's mount namespace. Its Answer and
// RecordedRequest live inside the class, apart from FakeTransport's Answer in this namespace.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/deadlines.h"
#include "support/helper_process.h"

namespace halvo::test {

// Standard base64 with padding, as the stand-in's protocol carries bytes.
std::string encodeBase64(std::string_view bytes);

class StandInServer {
 public:
  enum class Certificate { trusted, untrusted };

  // One scripted answer. Each setter mirrors the field of the same name in the server's protocol;
  // what is not set keeps the server's default (200, no body, Content-Length framing, no delays).
  class Answer {
   public:
    enum class Mode { length, chunked };

    Answer& status(int code);
    // Added after Content-Type, Location and Set-Cookie, in call order. A Content-Length or
    // Transfer-Encoding given here replaces the framing header of the mode.
    Answer& header(std::string name, std::string value);
    Answer& contentType(std::string type);
    Answer& body(std::string_view bytes);
    // That many filler bytes instead of a body.
    Answer& bodySize(std::size_t size);
    Answer& mode(Mode mode);
    // Bytes per write (and per chunk in chunked mode); the whole body at once when unset.
    Answer& chunkSize(std::size_t size);
    Answer& delayBeforeHead(std::chrono::milliseconds delay);
    Answer& delayBetweenChunks(std::chrono::milliseconds delay);
    // Ends the connection, without a TLS close and before the last chunk, after that many body
    // bytes (or at the end of a shorter body).
    Answer& dropAfterBytes(std::size_t count);
    // Nothing of the answer goes out until the test releases `name` (see release).
    Answer& holdUntilReleased(std::string name);
    Answer& location(std::string target);
    Answer& setCookie(std::string cookie);

    const nlohmann::json& toJson() const { return json_; }

   private:
    nlohmann::json json_ = nlohmann::json::object();
  };

  struct RecordedRequest {
    std::string method;
    std::string path;  // with the query
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;  // bytes

    // The first value of the header NAME, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
  };

  // Starts the server and waits until it listens; throws std::runtime_error when it cannot.
  explicit StandInServer(Certificate certificate = Certificate::trusted);
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  int port() const { return port_; }
  std::string origin() const;           // https://127.0.0.1:PORT
  std::string localhostOrigin() const;  // https://localhost:PORT

  // Scripts the answers to METHOD PATH (compared without the query): each request takes the next
  // answer and the last one repeats.
  void route(std::string_view method, std::string_view path, std::vector<Answer> answers);
  // Puts the server-side logic registered under NAME in charge of PATH.
  void handler(std::string_view path, std::string_view name, nlohmann::json config = nlohmann::json::object());
  std::vector<RecordedRequest> requests();
  // Every request so far, once at least `count` have arrived; throws std::runtime_error when they
  // have not within `limit`. The server answers when the request arrives, so nothing polls.
  std::vector<RecordedRequest> awaitRequests(std::size_t count, std::chrono::milliseconds limit = kHangLimit);
  // Lets the answers held under `name` ("holdUntilReleased" in the server's protocol) go, now
  // and from then on.
  void release(std::string_view name);
  // Forgets routes, handlers and recorded requests.
  void clear();

  // Sends one raw control command and returns the server's answer; throws std::runtime_error
  // when the server refuses it, so a test learns of its own mistake at once.
  nlohmann::json command(const nlohmann::json& command);

 private:
  HelperProcess helper_;
  int port_ = 0;
};

}  // namespace halvo::test
