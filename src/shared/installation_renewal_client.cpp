#include "shared/installation_renewal_client.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/decoding_error.h"
#include "base/json.h"
#include "base/scope_guard.h"
#include "base/sleep.h"
#include "base/url.h"
#include "shared/halvo_origins.h"
#include "shared/renewal_failure.h"

namespace halvo {

namespace {

constexpr std::string_view kRefresh = "refresh";
constexpr std::string_view kRevoke = "revoke";
constexpr std::string_view kJsonMediaType = "application/json";

// The code that the server gives when a stored credential can no longer be used; the client
// reports the same refusal itself when it sees that the credential has lapsed.
constexpr std::string_view kRefreshExpiredCode = "refresh_expired";

bool isSignInStatus(int status) { return status == 401 || status == 403 || status == 428; }

// Two absent renewals count as the same installation.
bool sameInstallation(const std::optional<InstallationRenewal>& a, const std::optional<InstallationRenewal>& b) {
  if (!a || !b) return !a && !b;
  return a->installationId == b->installationId;
}

// Two absent renewals count as the same refresh token.
bool sameRefreshToken(const std::optional<InstallationRenewal>& a, const std::optional<InstallationRenewal>& b) {
  if (!a || !b) return !a && !b;
  return a->refreshToken == b->refreshToken;
}

RenewalOperation newOperation(const std::string& credential) {
  return RenewalOperation{Uuid::random().lowerString(), credential};
}

// The server's acknowledgement of a revoke: JSON true, or the number 1, which some JSON encoders
// write for a Boolean.
bool isConfirmedRevoke(const nlohmann::json& answer) {
  if (!answer.is_object()) return false;
  const auto it = answer.find("revoked");
  if (it == answer.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() == 1.0;
  return false;
}

// Whether a renewed session can replace the record's: a valid session for the same account,
// renewable by the same installation, whose credential still lasts and whose absolute lapse time
// is unchanged: that time bounds the installation as a whole, and a renewal may extend only the
// idle lapse time, never that one.
bool isAcceptableRenewal(const NativeSession& renewed, const InstallationState& record, double now) {
  if (!renewed.isValid()) return false;
  if (!renewed.renewal || !renewed.renewal->isValid()) return false;
  const InstallationRenewal& fresh = *renewed.renewal;
  if (!(std::min(fresh.idleExpiresAt, fresh.absoluteExpiresAt) > now)) return false;
  if (!(renewed.identity == record.session.identity)) return false;
  const InstallationRenewal& stored = *record.session.renewal;
  return fresh.installationId == stored.installationId && fresh.absoluteExpiresAt == stored.absoluteExpiresAt;
}

struct SharedClient {
  std::mutex lock;
  std::shared_ptr<InstallationRenewalStore> store;
  std::shared_ptr<HttpTransportFactory> factory;
  std::shared_ptr<InstallationRenewalClient> client;
};

SharedClient& sharedClient() {
  static SharedClient instance;
  return instance;
}

}  // namespace

InstallationRenewalClient::InstallationRenewalClient(Passkey, std::shared_ptr<InstallationRenewalStore> store,
                                                     std::shared_ptr<HttpTransport> transport, bool ownsTransport)
    : store_(std::move(store)), transport_(std::move(transport)), ownsTransport_(ownsTransport) {}

std::shared_ptr<InstallationRenewalClient> InstallationRenewalClient::make(
    std::shared_ptr<InstallationRenewalStore> store, HttpTransportFactory& factory) {
  return std::make_shared<InstallationRenewalClient>(Passkey{}, std::move(store),
                                                     factory.makeTransport(kTransportLimits), true);
}

std::shared_ptr<InstallationRenewalClient> InstallationRenewalClient::make(
    std::shared_ptr<InstallationRenewalStore> store, std::shared_ptr<HttpTransport> transport) {
  return std::make_shared<InstallationRenewalClient>(Passkey{}, std::move(store), std::move(transport), false);
}

void InstallationRenewalClient::installShared(std::shared_ptr<InstallationRenewalStore> store,
                                              std::shared_ptr<HttpTransportFactory> factory) {
  if (!store || !factory) throw std::logic_error("the shared renewal client needs a store and a transport factory");
  SharedClient& shared = sharedClient();
  const std::lock_guard guard(shared.lock);
  if (shared.store) throw std::logic_error("the shared renewal client is installed once per process");
  shared.store = std::move(store);
  shared.factory = std::move(factory);
}

std::shared_ptr<InstallationRenewalClient> InstallationRenewalClient::shared() {
  SharedClient& shared = sharedClient();
  const std::lock_guard guard(shared.lock);
  if (!shared.client) {
    if (!shared.store) throw std::logic_error("the shared renewal client is used before it was installed");
    shared.client = make(shared.store, *shared.factory);
  }
  return shared.client;
}

InstallationState InstallationRenewalClient::prepare(const std::function<bool()>& isCurrent, const std::string& origin,
                                                     const NativeSession& session, const RenewalDevice& device,
                                                     bool previews) const {
  if (!isCurrent()) throw RenewalFailure::accountChanged();

  std::optional<InstallationState> stored;
  try {
    stored = store_->load();
  } catch (const RenewalFailure& failure) {
    // A stored record that can never load again would refuse every later link, since nothing
    // else deletes it; a new link replaces it instead. A keychain failure still stops here, so a
    // good record is never overwritten because it could not be read for a moment.
    if (failure.kind() != RenewalFailure::Kind::invalidResponse) throw;
  }

  const std::optional<InstallationState> loaded = stored;
  InstallationState record;
  if (stored && stored->origin == origin && stored->session.identity == session.identity &&
      sameInstallation(stored->session.renewal, session.renewal)) {
    if (stored->revoking.value_or(false)) throw RenewalFailure::busy();
    record = *std::move(stored);
    // A pending refresh was started from the stored credential and must be repeated with it; the
    // link's session is taken only when it is at least as new as the stored one.
    const bool newer = session.expiresAt > record.session.expiresAt;
    const bool same = session.token == record.session.token &&
                      sameRefreshToken(session.renewal, record.session.renewal);
    if (!record.pending && (newer || same)) record.session = session;
  } else {
    record = InstallationState{
        .epoch = Uuid::random(),
        .origin = origin,
        .device = device,
        .session = session,
    };
  }
  record.previews = previews;
  // The session link re-links the same installation every 30 s, mostly with nothing new. The
  // record was read under the renewal lock that is still held, so when it is already what would
  // be written, writing it again could change nothing.
  if (record != loaded) store_->save(record);
  return record;
}

Task<InstallationState> InstallationRenewalClient::refresh(std::optional<Uuid> expectedEpoch, bool force,
                                                           std::optional<std::string> rejectedToken) const {
  return refreshTask(shared_from_this(), std::move(expectedEpoch), force, std::move(rejectedToken));
}

Task<void> InstallationRenewalClient::revoke(Uuid epoch, bool remote) const {
  return revokeTask(shared_from_this(), epoch, remote);
}

Task<std::string> InstallationRenewalClient::send(InstallationState record, std::string requestId,
                                                  std::string credential, std::string operation) const {
  return sendTask(shared_from_this(), std::move(record), std::move(requestId), std::move(credential),
                  std::move(operation));
}

Task<InstallationState> InstallationRenewalClient::refreshTask(std::shared_ptr<const InstallationRenewalClient> self,
                                                               std::optional<Uuid> expectedEpoch, bool force,
                                                               std::optional<std::string> rejectedToken) {
  const InstallationRenewalStore& store = *self->store_;
  Executor* executor = co_await currentExecutor();
  const Clock& clock = executor->clock();

  std::optional<InstallationState> loaded = store.load();
  if (!loaded) throw RenewalFailure::accountChanged();
  if (expectedEpoch && *expectedEpoch != loaded->epoch) throw RenewalFailure::accountChanged();
  if (loaded->revoking.value_or(false)) throw RenewalFailure::busy();
  InstallationState record = *std::move(loaded);
  const std::string startToken = record.session.token;

  // A refused token forces a renewal only while it is still the stored one: otherwise another
  // renewal has already replaced it, and the stored session is the answer.
  const bool effectiveForce = force && (!rejectedToken || *rejectedToken == record.session.token);

  for (int pass = 0;; ++pass) {
    if (!record.session.renewal || !InstallationRenewalStore::canRenew(record, clock)) {
      store.save(std::nullopt);
      throw RenewalFailure::rejected(401, std::string(kRefreshExpiredCode));
    }
    const InstallationRenewal& renewal = *record.session.renewal;

    // A pending operation is never answered from here: the server may already have rotated the
    // credential for it, and only repeating it brings the new one back.
    if (!record.pending && record.session.isValid() && record.session.expiresAt > clock.nowMilliseconds() &&
        renewal.refreshAfter > clock.nowMilliseconds() && (pass > 0 || !effectiveForce)) {
      co_return record;
    }

    if (clock.nowMilliseconds() < record.retryAfter.value_or(0)) throw RenewalFailure::unavailable(429);

    const RenewalOperation operation = record.pending ? *record.pending : newOperation(renewal.refreshToken);
    record.pending = operation;
    store.save(record);

    std::string answer;
    std::exception_ptr error;
    try {
      auto sending = self->send(record, operation.requestId, operation.credential, std::string(kRefresh));
      answer = co_await std::move(sending);
    } catch (...) {
      error = std::current_exception();
    }

    if (error) {
      const std::optional<RenewalFailure> failure = RenewalFailure::from(error);
      if (failure && failure->requiresSignIn()) {
        store.save(std::nullopt);
        std::rethrow_exception(error);
      }
      if (failure && failure->kind() == RenewalFailure::Kind::unavailable && failure->status() == 409) {
        // The server says the operation conflicts with a renewal it already answered: the other
        // program may have finished it and stored the result while this request was out.
        std::optional<InstallationState> current;
        try {
          current = store.load();
        } catch (...) {
        }
        if (current && current->epoch == record.epoch && !current->pending && current->session.isValid() &&
            current->session.expiresAt > clock.nowMilliseconds() && current->session.token != startToken) {
          co_return *std::move(current);
        }
      }
      // The back-off is saved whatever ended the request, a cancelled task included, so that
      // neither program hammers a server that is failing.
      record.retryAfter = clock.nowMilliseconds() + kBackOffMilliseconds;
      store.save(record);
      std::rethrow_exception(error);
    }

    // An unusable answer keeps the operation pending without a back-off: it is repeated at once
    // by the next refresh, since nothing suggests that the server is in trouble.
    const NativeSession renewed = NativeSession::fromJson(parseJson(answer));
    if (!isAcceptableRenewal(renewed, record, clock.nowMilliseconds())) throw RenewalFailure::invalidResponse();

    record.session = renewed;
    record.pending.reset();
    record.retryAfter.reset();
    store.save(record);

    if (record.session.expiresAt > clock.nowMilliseconds()) co_return record;
    // A renewed session that has already expired points at a clock far off the server's; one
    // more renewal is worth a try, a second expired answer ends it.
    if (pass + 1 >= 2) throw RenewalFailure::unavailable(503);
  }
}

Task<void> InstallationRenewalClient::revokeTask(std::shared_ptr<const InstallationRenewalClient> self, Uuid epoch,
                                                 bool remote) {
  const InstallationRenewalStore& store = *self->store_;

  std::optional<InstallationState> loaded = store.load();
  if (!loaded || loaded->epoch != epoch) co_return;
  InstallationState record = *std::move(loaded);

  if (!remote || !record.session.renewal) {
    store.save(std::nullopt);
    co_return;
  }

  const RenewalOperation operation =
      record.revokeOperation ? *record.revokeOperation : newOperation(record.session.renewal->refreshToken);
  // Marked before the request: until the server confirms, refresh and prepare of this installation
  // refuse with `busy`, and the next revoke repeats this very operation.
  record.revoking = true;
  record.revokeOperation = operation;
  store.save(record);

  auto sending = self->send(record, operation.requestId, operation.credential, std::string(kRevoke));
  const std::string answer = co_await std::move(sending);

  if (!isConfirmedRevoke(parseJson(answer))) throw RenewalFailure::invalidResponse();
  store.save(std::nullopt);
}

Task<std::string> InstallationRenewalClient::sendTask(std::shared_ptr<const InstallationRenewalClient> self,
                                                      InstallationState record, std::string requestId,
                                                      std::string credential, std::string operation) {
  if (operation != kRefresh && operation != kRevoke) throw RenewalFailure::invalidResponse();
  // The credential goes only to the origin the record was issued for, and only while that origin
  // is still one this program trusts.
  if (!HalvoOrigins::isKnown(record.origin)) throw RenewalFailure::invalidResponse();
  const std::optional<Url> origin = Url::parse(record.origin);
  if (!origin) throw RenewalFailure::invalidResponse();
  const std::optional<Url> url = origin->resolve(std::string(kEndpointPath) + operation);
  if (!url || url->host() != origin->host()) throw RenewalFailure::invalidResponse();

  nlohmann::json body{
      {"deviceId", record.device.deviceId},
      {"bundleId", record.device.bundleId},
      {"platform", record.device.platform},
      {"requestId", requestId},
  };
  HttpRequest request{
      .method = "POST",
      .url = url->absoluteString(),
      .headers =
          {
              {"Authorization", "Bearer " + credential},
              {"Origin", record.origin},
              {HalvoIdentity::kHeaderName, record.session.identity.headerValue()},
              {"Content-Type", std::string(kJsonMediaType)},
              {"Accept", std::string(kJsonMediaType)},
              {"Cache-Control", "no-store"},
          },
      .body = serializePlain(body),
  };

  auto sending = self->transport_->send(std::move(request));
  std::unique_ptr<HttpExchange> exchange = co_await std::move(sending);
  // The transfer stops on every way out, success included, so that nothing more is read.
  const ScopeGuard stopTransfer([&exchange]() { exchange->cancel(); });

  const HttpResponseHead& head = exchange->head();
  if (head.declaredLength && *head.declaredLength > kMaxAnswerBytes) throw RenewalFailure::invalidResponse();

  std::string collected;
  for (;;) {
    auto reading = exchange->nextChunk();
    std::optional<std::string> chunk = co_await std::move(reading);
    if (!chunk) break;
    if (collected.size() + chunk->size() > kMaxAnswerBytes) throw RenewalFailure::invalidResponse();
    collected += *chunk;
  }

  if (head.status == 200) {
    if (head.mediaType != kJsonMediaType) throw RenewalFailure::invalidResponse();
    co_return collected;
  }
  const std::optional<std::string> code = stringMemberOf(collected, "code");
  if (isSignInStatus(head.status)) throw RenewalFailure::rejected(head.status, code);
  throw RenewalFailure::unavailable(head.status);
}

}  // namespace halvo
