/*
 * Keeps the installation record as encoded bytes in one shared keychain item and decides whether a
 * stored record may still be renewed. `load` and `save` go through a reader and writer that
 * default to the keychain but can be replaced through `Overrides`, as can the origin check and the
 * lock path. `decodeRecord` refuses an oversized, undecodable or unusable record with
 * `invalidResponse`, while keychain trouble surfaces as `storage`, so callers can tell a bad
 * record from a failed read. The same query scheme, under another account, also keeps an exchange
 * identifier.
 */
#include "shared/installation_renewal_store.h"

#include <utility>

#include "base/decoding_error.h"
#include "base/uuid.h"
#include "platform/folders.h"
#include "shared/halvo_origins.h"

namespace halvo {

InstallationRenewalStore::Configuration InstallationRenewalStore::Configuration::fromBundle(
    const Bundle& bundle) {
  return Configuration{
      .hostBundleId = bundle.string("HalvoPreviewHostBundleID"),
      .keychainGroup = bundle.string("HalvoPreviewKeychainGroup"),
      .appGroup = bundle.string("HalvoRenewalAppGroup"),
  };
}

InstallationRenewalStore::InstallationRenewalStore(Keychain& keychain, const Environment& environment,
                                                   Configuration configuration, OriginCheck isKnownOrigin,
                                                   Overrides overrides)
    : keychain_(keychain),
      environment_(environment),
      configuration_(std::move(configuration)),
      isKnownOrigin_(std::move(isKnownOrigin)),
      reader_(std::move(overrides.reader)),
      writer_(std::move(overrides.writer)),
      lockURL_(std::move(overrides.lockURL)) {
  // Each empty override gets a default; the keychain and lock defaults capture `this`, so they
  // stay tied to this very object.
  if (!isKnownOrigin_) {
    isKnownOrigin_ = [](std::string_view origin) { return HalvoOrigins::isKnown(origin); };
  }
  if (!reader_) {
    reader_ = [this]() { return keychainRead(kStateAccount); };
  }
  if (!writer_) {
    writer_ = [this](const std::optional<std::string>& data) { keychainWrite(data, kStateAccount); };
  }
  if (!lockURL_) {
    lockURL_ = [this]() { return defaultLockURL(); };
  }
}

std::shared_ptr<InstallationRenewalStore> InstallationRenewalStore::makeDefault(Keychain& keychain) {
  // Static, so the environment handed to every default store outlives it.
  static const ProcessEnvironment environment;
  return std::make_shared<InstallationRenewalStore>(keychain, environment,
                                                    Configuration::fromBundle(Bundle::main()));
}

InstallationState InstallationRenewalStore::decodeRecord(std::string_view bytes,
                                                         const OriginCheck& isKnownOrigin) {
  // The size is checked first, so an oversized item is refused without being parsed; `prepare` in
  // the client treats `invalidResponse` as a record to replace, not as a failed read.
  if (bytes.size() > kMaxRecordBytes) {
    throw RenewalFailure::invalidResponse();
  }
  InstallationState state;
  try {
    state = InstallationState::decode(bytes);
  } catch (const DecodingError&) {
    throw RenewalFailure::invalidResponse();
  }
  const auto& renewal = state.session.renewal;
  // A record that decodes but names an unknown origin or lacks a valid renewable session is
  // refused like one that cannot be decoded.
  if (!isKnownOrigin(state.origin) || !state.session.isValid() || !renewal || !renewal->isValid()) {
    throw RenewalFailure::invalidResponse();
  }
  return state;
}

std::optional<InstallationState> InstallationRenewalStore::load() const {
  const std::optional<std::string> bytes = reader_();
  // No stored bytes means no record rather than an error; a reader failure propagates unchanged.
  if (!bytes) {
    return std::nullopt;
  }
  return decodeRecord(*bytes, isKnownOrigin_);
}

void InstallationRenewalStore::save(const std::optional<InstallationState>& state) const {
  // Saving none deletes the item.
  if (!state) {
    writer_(std::nullopt);
    return;
  }
  writer_(state->encode());
}

bool InstallationRenewalStore::canRenew(const InstallationState& state, const Clock& clock) {
  const auto& renewal = state.session.renewal;
  if (!renewal || !renewal->isValid()) {
    return false;
  }
  // A record being revoked never renews, whatever its lapse times.
  if (state.revoking.value_or(false)) {
    return false;
  }
  // An expiry equal to now has passed.
  if (!(renewal->absoluteExpiresAt > clock.nowMilliseconds())) {
    return false;
  }
  // Past the idle lapse a record still renews while an operation is pending, since only repeating
  // it fetches the rotated credential: with idle 1000, absolute 9000 and now 1500, this gives true
  // only when `pending` is set.
  return renewal->idleExpiresAt > clock.nowMilliseconds() || state.pending.has_value();
}

std::optional<KeychainQuery> InstallationRenewalStore::keychainQuery(std::string_view account) const {
  // Without a host bundle identifier or a usable group there is no query, and every read and write
  // then throws `storage`; a group still holding a "$(" substitution counts as unusable.
  if (!configuration_.hostBundleId) {
    return std::nullopt;
  }
  const auto& group = configuration_.keychainGroup;
  if (!group || group->empty() || group->find("$(") != std::string::npos) {
    return std::nullopt;
  }
  return KeychainQuery{
      .schema = KeychainSchema::shared,
      .service = *configuration_.hostBundleId + std::string(kServiceSuffix),
      .account = std::string(account),
      .accessGroup = *group,
  };
}

std::optional<std::string> InstallationRenewalStore::keychainRead(std::string_view account) const {
  const std::optional<KeychainQuery> query = keychainQuery(account);
  if (!query) {
    throw RenewalFailure::storage();
  }
  KeychainRead result = keychain_.copyMatching(*query);
  switch (result.status) {
    case KeychainStatus::success:
      return std::move(result.data);
    // A missing item is an empty store, not a failure.
    case KeychainStatus::itemNotFound:
      return std::nullopt;
    case KeychainStatus::failure:
      break;
  }
  throw RenewalFailure::storage();
}

void InstallationRenewalStore::keychainWrite(const std::optional<std::string>& data,
                                             std::string_view account) const {
  const std::optional<KeychainQuery> query = keychainQuery(account);
  if (!query) {
    throw RenewalFailure::storage();
  }
  if (!data) {
    // Removing an item that is already gone succeeds, so deleting twice is harmless.
    const KeychainStatus status = keychain_.remove(*query);
    if (status == KeychainStatus::success || status == KeychainStatus::itemNotFound) {
      return;
    }
    throw RenewalFailure::storage();
  }
  // Update first and add only when no item exists; a failed add throws `storage`.
  switch (keychain_.update(*query, *data)) {
    case KeychainStatus::success:
      return;
    case KeychainStatus::itemNotFound:
      if (keychain_.add(*query, *data) == KeychainStatus::success) {
        return;
      }
      break;
    case KeychainStatus::failure:
      break;
  }
  throw RenewalFailure::storage();
}

std::optional<std::filesystem::path> InstallationRenewalStore::lockURL() const { return lockURL_(); }

std::optional<std::filesystem::path> InstallationRenewalStore::defaultLockURL() const {
  // Without an app group or its container there is no lock path.
  if (!configuration_.appGroup) {
    return std::nullopt;
  }
  const std::optional<std::filesystem::path> container =
      applicationGroupContainer(environment_, *configuration_.appGroup);
  if (!container) {
    return std::nullopt;
  }
  return *container / kLockFileName;
}

std::string InstallationRenewalStore::exchangeIdentifier() const {
  std::optional<std::string> stored;
  try {
    // A `storage` failure on reading is swallowed here, but writing the new identifier can still
    // throw it.
    stored = keychainRead(kExchangeAccount);
  } catch (const RenewalFailure&) {
    // An unreadable item is replaced like a missing one; the page only needs some identifier.
  }
  // Text that parses as a UUID is ASCII, so it is UTF-8 text as well.
  if (stored && Uuid::parse(*stored)) {
    return *stored;
  }
  // A missing or non-UUID value is replaced by a fresh one, which is stored before it is returned.
  std::string created = Uuid::random().lowerString();
  keychainWrite(created, kExchangeAccount);
  return created;
}

}  // namespace halvo
