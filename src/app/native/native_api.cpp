#include "app/native/native_api.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "app/native/native_service_error.h"
#include "base/decoding_error.h"
#include "base/spawn.h"
#include "shared/halvo_origins.h"
#include "shared/installation_renewal_store.h"
#include "shared/renewal_failure.h"

namespace halvo {

namespace {

// Runs prepare as the body of the renewal lock. Prepare itself is synchronous; the lock wants a
// task, and its arguments must live in this frame rather than in a lambda's captures.
Task<InstallationState> prepareUnderLock(std::shared_ptr<InstallationRenewalClient> client,
                                         std::function<bool()> isCurrent, std::string origin, NativeSession session,
                                         RenewalDevice device, bool previews) {
  InstallationState record = client->prepare(isCurrent, origin, session, device, previews);
  co_return record;
}

Task<InstallationState> refreshUnderLock(std::shared_ptr<InstallationRenewalClient> client, Uuid epoch, bool force,
                                         std::string rejectedToken) {
  auto refreshing = client->refresh(epoch, force, std::move(rejectedToken));
  InstallationState record = co_await std::move(refreshing);
  co_return record;
}

Task<void> revokeUnderLock(std::shared_ptr<InstallationRenewalClient> client, Uuid epoch, bool remote) {
  auto revoking = client->revoke(epoch, remote);
  co_await std::move(revoking);
}

// The reset's removal of the record of the epoch it forgets. Nobody awaits it: the record is
// only local clean-up, and a refresh that races with it has already lost its generation.
Task<void> revokeLocallyInBackground(std::shared_ptr<InstallationRenewalClient> client, Uuid epoch) {
  std::shared_ptr<InstallationRenewalStore> store = client->store();
  auto locked = store->withLock<void>([client, epoch]() { return revokeUnderLock(client, epoch, false); });
  co_await std::move(locked);
}

// A stored or installed session is usable only while its token has not expired: an expiry equal
// to now has passed.
bool isUnexpired(const NativeSession& session, const Clock& clock) {
  return session.isValid() && session.expiresAt > clock.nowMilliseconds();
}

}  // namespace

// The stored session without renewal.

nlohmann::json NativeAPI::Record::toJson() const {
  return nlohmann::json{{"origin", origin}, {"session", session.toJson()}};
}

NativeAPI::Record NativeAPI::Record::fromJson(const nlohmann::json& json) {
  Record record;
  record.origin = requireString(json, "origin");
  record.session = NativeSession::fromJson(requireObject(json, "session"));
  return record;
}

std::string NativeAPI::Record::encode() const { return serializePlain(toJson()); }

NativeAPI::Record NativeAPI::Record::decode(std::string_view bytes) { return fromJson(parseJson(bytes)); }

// Construction and restore.

std::shared_ptr<NativeAPI> NativeAPI::make(Executor& executor, Collaborators collaborators, bool persists,
                                           std::shared_ptr<HttpTransport> testTransport,
                                           std::shared_ptr<InstallationRenewalClient> renewalClient) {
  return std::make_shared<NativeAPI>(Passkey{}, executor, std::move(collaborators), persists, std::move(testTransport),
                                     std::move(renewalClient));
}

NativeAPI::NativeAPI(Passkey, Executor& executor, Collaborators collaborators, bool persists,
                     std::shared_ptr<HttpTransport> testTransport,
                     std::shared_ptr<InstallationRenewalClient> renewalClient)
    : executor_(executor),
      keychain_(std::move(collaborators.keychain)),
      transportFactory_(std::move(collaborators.transportFactory)),
      persists_(persists),
      testTransport_(std::move(testTransport)),
      renewalClient_(std::move(renewalClient)) {
  if (persists_ && !keychain_) throw std::invalid_argument("a persisting native session owner needs a keychain");
  if (keychain_) {
    nativeKeychain_.emplace(keychain_, std::move(collaborators.bundleIdentifier));
    previewContext_.emplace(keychain_, std::move(collaborators.previewContext), executor_.clock());
  }
  if (!renewalClient_ && persists_) renewalClient_ = InstallationRenewalClient::shared();
  restore();
}

void NativeAPI::restore() {
  const Clock& clock = executor_.clock();
  if (renewalClient_) {
    std::optional<InstallationState> record;
    try {
      record = renewalClient_->store()->load();
    } catch (const std::exception&) {
      // An unreadable record counts as none; the stored session without renewal is tried instead.
    }
    // A record being revoked is restored although it cannot renew, so that the user sees the
    // pending sign-out and can try it again. Its origin becomes the current origin only when both
    // of the first tests hold, since that changes where the whole application goes.
    if (record && (InstallationRenewalStore::canRenew(*record, clock) || record->revoking.value_or(false)) &&
        HalvoOrigins::set(record->origin)) {
      // The access token may have expired; the next refresh renews it.
      session = record->session;
      observedIdentity = record->session.identity;
      renewalEpoch_ = record->epoch;
      connectionStatus = std::string(record->revoking.value_or(false) ? kSignOutPendingStatus
                                                                       : kInstallationRestoredStatus);
      return;
    }
  }
  if (!persists_) return;
  const std::optional<std::string> stored = nativeKeychain_->read(kSessionAccount);
  if (!stored) return;
  std::optional<Record> record;
  try {
    record = Record::decode(*stored);
  } catch (const DecodingError&) {
    return;
  }
  if (!isUnexpired(record->session, clock)) return;
  if (!HalvoOrigins::set(record->origin)) return;
  session = record->session;
  connectionStatus = std::string(kSavedSessionRestoredStatus);
}

std::shared_ptr<HttpTransport> NativeAPI::transport() {
  if (!transport_) {
    if (!transportFactory_) throw std::logic_error("the native session owner has no transport factory");
    transport_ = transportFactory_->makeTransport(kTransportLimits);
  }
  return transport_;
}

void NativeAPI::deletePreviewContext() const {
  if (!persists_) return;
  // A deletion never reports: a missing item or a failure leaves nothing for a reader to use
  // that it could not have used anyway.
  if (const std::optional<KeychainQuery> query = previewContext_->keychainQuery()) keychain_->remove(*query);
}

// State, install and observation.

std::optional<NativeAPI::Authorization> NativeAPI::authorization() const {
  const std::optional<NativeSession>& held = session.get();
  if (!held || !isUnexpired(*held, executor_.clock())) return std::nullopt;
  return Authorization{*held, generation_};
}

void NativeAPI::install(const NativeSession& newSession, bool previewConsent) {
  const Clock& clock = executor_.clock();
  if (!isUnexpired(newSession, clock)) throw NativeServiceError::invalidResponse();

  const std::optional<NativeSession>& held = session.get();
  if (!held || !(held->identity == newSession.identity)) {
    deletePreviewContext();
    ++generation_;
    const std::optional<HalvoIdentity> previous = held ? std::optional(held->identity) : observedIdentity.get();
    // An identity the web application already reported was announced when it was observed.
    if (previous && !(*previous == newSession.identity) && onIdentityChange) onIdentityChange();
  }

  std::string encoded;
  try {
    encoded = Record{HalvoOrigins::current().absoluteString(), newSession}.encode();
  } catch (const std::invalid_argument&) {
    throw NativeServiceError::invalidResponse();
  }
  // A renewable session lives in the installation record instead.
  if (persists_ && !newSession.renewal) {
    sessionItemGone_ = false;
    if (!nativeKeychain_->write(encoded, kSessionAccount)) throw NativeServiceError::invalidResponse();
  }

  session = newSession;
  needsSignIn = false;
  if (persists_) {
    if (previewConsent) {
      previewContext_->save(newSession, renewalEpoch_);
    } else {
      deletePreviewContext();
    }
  }
  lastLinkedAt_ = clock.nowMilliseconds();
  observedIdentity = newSession.identity;
  const bool delivers = newSession.capabilities.push || newSession.capabilities.voip;
  connectionStatus = std::string(delivers ? kConnectedStatus : kNoBackgroundDeliveryStatus);
}

void NativeAPI::observe(const HalvoIdentity& identity) {
  const std::optional<HalvoIdentity>& observed = observedIdentity.get();
  const std::optional<NativeSession>& held = session.get();
  if (observed && !(*observed == identity)) {
    resetSession();
  } else if (held && !(held->identity == identity)) {
    resetSession();
  }
  observedIdentity = identity;
}

// Adoption.

std::function<bool()> NativeAPI::generationGuard(int capturedGeneration, std::shared_ptr<const NativeSessionLink> link,
                                                 int linkGeneration) const {
  std::weak_ptr<const NativeAPI> weak = weak_from_this();
  return [weak, capturedGeneration, link = std::move(link), linkGeneration]() {
    const std::shared_ptr<const NativeAPI> self = weak.lock();
    return self && self->generation_ == capturedGeneration && link && link->isCurrent(linkGeneration);
  };
}

Task<void> NativeAPI::adoptLinkedSession(NativeSession linked, bool previewConsent, RenewalDevice device,
                                         std::shared_ptr<const NativeSessionLink> link, int linkGeneration) {
  return adoptTask(shared_from_this(), std::move(linked), previewConsent, std::move(device), std::move(link),
                   linkGeneration);
}

Task<void> NativeAPI::adoptTask(std::shared_ptr<NativeAPI> self, NativeSession linked, bool previewConsent,
                                RenewalDevice device, std::shared_ptr<const NativeSessionLink> link,
                                int linkGeneration) {
  if (!linked.renewal) {
    self->install(linked, previewConsent);
    co_return;
  }
  if (!link || link->signingOut() || link->generation() != linkGeneration) throw RenewalFailure::accountChanged();

  self->observe(linked.identity);
  if (!self->renewalClient_) throw RenewalFailure::storage();

  const int captured = self->generation_;
  const std::string origin = HalvoOrigins::current().absoluteString();
  if (!linked.isValid() || !InstallationRenewal::isUsable(linked.renewal, self->executor_.clock())) {
    throw RenewalFailure::invalidResponse();
  }

  // The wait for the lock may take up to 10 s, and meanwhile the user may sign out or the link may
  // move on: the guard lets prepare refuse to store anything once that has happened.
  std::shared_ptr<InstallationRenewalClient> client = self->renewalClient_;
  std::function<bool()> isCurrent = self->generationGuard(captured, link, linkGeneration);
  auto locked = client->store()->withLock<InstallationState>([client, isCurrent, origin, linked, device,
                                                                previewConsent]() {
    return prepareUnderLock(client, isCurrent, origin, linked, device, previewConsent);
  });
  const InstallationState record = co_await std::move(locked);

  // The record stays stored for whoever is current now; this adoption no longer speaks for them.
  if (self->generation_ != captured) throw RenewalFailure::accountChanged();

  if (self->renewalEpoch_ && *self->renewalEpoch_ != record.epoch) {
    ++self->generation_;
    self->deletePreviewContext();
    if (self->onIdentityChange) self->onIdentityChange();
  }
  self->renewalEpoch_ = record.epoch;
  self->session = record.session;

  auto refreshing = self->refreshSession(false);
  co_await std::move(refreshing);

  // Every re-link of the same installation ends here; the item stays gone once it has been deleted.
  if (self->persists_ && !self->sessionItemGone_) {
    self->sessionItemGone_ = self->nativeKeychain_->remove(kSessionAccount);
  }
}

// Refresh, reset and sign-out.

Task<void> NativeAPI::refreshSession(bool force) { return refreshTask(shared_from_this(), force); }

Task<void> NativeAPI::refreshTask(std::shared_ptr<NativeAPI> self, bool force) {
  const std::optional<NativeSession> held = self->session.get();
  if (!held) throw NativeServiceError::signedOut();
  if (!held->renewal) {
    // A session without renewal is never renewed, only tested; it ends at its expiry.
    if (isUnexpired(*held, self->executor_.clock())) co_return;
    throw NativeServiceError::signedOut();
  }
  if (!self->renewalClient_ || !self->renewalEpoch_) throw RenewalFailure::storage();

  const Uuid epoch = *self->renewalEpoch_;
  const int captured = self->generation_;
  const std::string heldToken = held->token;
  std::shared_ptr<InstallationRenewalClient> client = self->renewalClient_;

  std::optional<InstallationState> record;
  std::exception_ptr error;
  try {
    auto locked = client->store()->withLock<InstallationState>(
        [client, epoch, force, heldToken]() { return refreshUnderLock(client, epoch, force, heldToken); });
    record = co_await std::move(locked);
  } catch (...) {
    error = std::current_exception();
  }

  if (error) {
    const std::optional<RenewalFailure> failure = RenewalFailure::from(error);
    // A failure that arrives after a reset, an identity change or another adoption belongs to a
    // session that is no longer held: it must neither sign the new one out nor overwrite its
    // status.
    if (failure && self->generation_ == captured) {
      if (failure->requiresSignIn()) {
        self->resetSession();
        self->needsSignIn = true;
        self->connectionStatus = std::string(kExpiredStatus);
      } else if (self->revocationPending()) {
        self->connectionStatus = std::string(kSignOutPendingStatus);
      } else {
        self->connectionStatus = std::string(failure->what());
      }
    }
    std::rethrow_exception(error);
  }

  // The renewed record stays stored either way; only the owner that asked for it may install it.
  if (self->generation_ != captured || self->renewalEpoch_ != std::optional<Uuid>(epoch)) {
    throw NativeServiceError::signedOut();
  }
  self->install(record->session, record->previews);
}

bool NativeAPI::revocationPending() const {
  if (!renewalClient_ || !renewalEpoch_) return false;
  std::optional<InstallationState> record;
  try {
    record = renewalClient_->store()->load();
  } catch (const std::exception&) {
    return false;
  }
  return record && record->epoch == *renewalEpoch_ && record->revoking.value_or(false);
}

void NativeAPI::resetSession() {
  if (renewalEpoch_ && renewalClient_) {
    spawn(executor_, revokeLocallyInBackground(renewalClient_, *renewalEpoch_));
  }
  renewalEpoch_.reset();
  if (persists_ && renewalClient_) {
    try {
      renewalClient_->store()->keychainWrite(std::nullopt, InstallationRenewalStore::kExchangeAccount);
    } catch (const RenewalFailure&) {
      // The next link makes a new identifier whatever is left behind.
    }
  }
  needsSignIn = false;
  ++generation_;
  deletePreviewContext();
  if (onIdentityChange) onIdentityChange();
  session = std::nullopt;
  lastLinkedAt_.reset();
  observedIdentity = std::nullopt;
  if (persists_) sessionItemGone_ = nativeKeychain_->remove(kSessionAccount);
  connectionStatus = std::string(kSignedOutStatus);
}

Task<void> NativeAPI::forgetInstallation() { return forgetTask(shared_from_this()); }

Task<void> NativeAPI::forgetTask(std::shared_ptr<NativeAPI> self) {
  if (!self->renewalEpoch_ || !self->renewalClient_) co_return;
  // Previews stop before the server is asked, so none is fetched for a user who is leaving.
  self->deletePreviewContext();
  const Uuid epoch = *self->renewalEpoch_;
  std::shared_ptr<InstallationRenewalClient> client = self->renewalClient_;
  auto locked = client->store()->withLock<void>([client, epoch]() { return revokeUnderLock(client, epoch, true); });
  co_await std::move(locked);
}

bool NativeAPI::stillCurrent(int signedGeneration, const HalvoIdentity& signedIdentity) const {
  const std::optional<NativeSession>& held = session.get();
  return generation_ == signedGeneration && held && held->identity == signedIdentity;
}

}  // namespace halvo
