// The one routine through which the application sends authenticated requests to the native API on
// behalf of the signed-in device.

#include <optional>
#include <string>
#include <utility>

#include "app/native/native_api.h"
#include "app/native/native_service_error.h"
#include "base/decoding_error.h"
#include "base/scope_guard.h"
#include "base/url.h"
#include "shared/halvo_origins.h"

namespace halvo {

namespace {

constexpr std::string_view kJsonMediaType = "application/json";
// The error code under which the server says that only the access token has expired, which a
// renewal of the installation can cure.
constexpr std::string_view kRenewableCode = "access_expired";

bool isSignInStatus(int status) { return status == 401 || status == 403 || status == 428; }

bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }

// The "Origin" header names the origin without any trailing (or leading) "/", as a browser does.
std::string originHeader(const std::string& origin) {
  const std::size_t first = origin.find_first_not_of('/');
  if (first == std::string::npos) return {};
  const std::size_t last = origin.find_last_not_of('/');
  return origin.substr(first, last - first + 1);
}

}  // namespace

Task<std::string> NativeAPI::fetchAnswer(std::shared_ptr<NativeAPI> self, std::string path,
                                         std::optional<Body> body,
                                         std::optional<Authorization> authorization, bool retry) {
  const Clock& clock = self->executor_.clock();
  const bool hadAuthorization = authorization.has_value();

  if (!authorization) {
    auto refreshing = self->refreshSession(false);
    co_await std::move(refreshing);
    authorization = self->authorization();
    if (!authorization) throw NativeServiceError::signedOut();
  }
  const NativeSession& signedSession = authorization->session;
  if (!signedSession.isValid() || !(signedSession.expiresAt > clock.nowMilliseconds())) {
    throw NativeServiceError::signedOut();
  }
  const std::string sentToken = signedSession.token;
  const HalvoIdentity signedIdentity = signedSession.identity;
  const int signedGeneration = authorization->generation;

  // The path may not climb out of the native API or smuggle in a fragment.
  if (!path.starts_with('/') || path.find("..") != std::string::npos || path.find('#') != std::string::npos) {
    throw NativeServiceError::invalidResponse();
  }
  const Url origin = HalvoOrigins::current();
  const std::optional<Url> url = origin.resolve(std::string(kPathPrefix) + path);
  if (!url || !HalvoOrigins::isTrusted(*url) || url->host() != origin.host()) {
    throw NativeServiceError::invalidResponse();
  }

  HttpRequest request{
      .method = body ? "POST" : "GET",
      .url = url->absoluteString(),
      .headers =
          {
              {"Authorization", "Bearer " + sentToken},
              {"Origin", originHeader(HalvoOrigins::current().absoluteString())},
              {"Cache-Control", "no-store"},
              {"Accept", std::string(kJsonMediaType)},
              {HalvoIdentity::kHeaderName, signedIdentity.headerValue()},
          },
      .body = std::nullopt,
  };
  if (body) {
    // Made from a dictionary, the value is an object even when it is empty; a JSON value in
    // general would be null when empty and go out as "null".
    request.body = serializePlain(nlohmann::json(*body));
    request.headers.emplace_back("Content-Type", std::string(kJsonMediaType));
  }

  std::shared_ptr<HttpTransport> transport = self->testTransport_ ? self->testTransport_ : self->transport();
  int status = 0;
  std::string collected;
  {
    auto sending = transport->send(std::move(request));
    std::unique_ptr<HttpExchange> exchange = co_await std::move(sending);
    // Every way out before the end of the body stops the transfer at once, so nothing more of an
    // answer that is refused is received.
    ScopeGuard stopTransfer([&exchange]() { exchange->cancel(); });

    // An answer for a session that has been signed out or replaced meanwhile is not read at all.
    if (!self->stillCurrent(signedGeneration, signedIdentity)) throw NativeServiceError::signedOut();

    const HttpResponseHead& head = exchange->head();
    status = head.status;
    const std::size_t cap = isSuccessStatus(status) ? kSuccessAnswerCap : kErrorAnswerCap;
    if (head.declaredLength && *head.declaredLength > cap) throw NativeServiceError::invalidResponse();

    for (;;) {
      auto reading = exchange->nextChunk();
      const std::optional<std::string> chunk = co_await std::move(reading);
      if (!chunk) break;
      // An over-long error body is refused as well, rather than reported as the server's answer.
      if (chunk->size() > cap - collected.size()) throw NativeServiceError::invalidResponse();
      collected += *chunk;
    }
    stopTransfer.dismiss();
  }

  if (!self->stillCurrent(signedGeneration, signedIdentity)) throw NativeServiceError::signedOut();

  if (isSuccessStatus(status)) co_return collected;

  const std::optional<std::string> code = stringMemberOf(collected, "code");

  // Renewal road: an expired access token of a renewable session is renewed once. The renewal is
  // forced only while the refused token is still the held one; a token that another renewal has
  // already replaced needs no second renewal.
  const std::optional<NativeSession>& held = self->session.get();
  if (status == 401 && (!code || *code == kRenewableCode) && held && held->renewal && retry) {
    const bool force = held->token == sentToken;
    auto refreshing = self->refreshSession(force);
    co_await std::move(refreshing);
    // Only a plain GET of the held session can be sent again as it was; a request with a body or
    // a caller's own authorization goes back to its caller.
    if (!body && !hadAuthorization) {
      auto again = fetchAnswer(self, path, std::nullopt, std::nullopt, false);
      std::string answer = co_await std::move(again);
      co_return answer;
    }
    throw NativeServiceError::rejected(401);
  }

  // Sign-in-expired road: only a refusal of the token that is still held signs the application out;
  // a late refusal of a replaced token says nothing about the current session.
  const std::optional<NativeSession>& current = self->session.get();
  if (isSignInStatus(status) && current && current->token == sentToken) {
    self->resetSession();
    self->needsSignIn = true;
    self->connectionStatus = std::string(kExpiredStatus);
  }

  if (status == 404 || status == 501) throw NativeServiceError::unavailable();
  throw NativeServiceError::rejected(status);
}

}  // namespace halvo
