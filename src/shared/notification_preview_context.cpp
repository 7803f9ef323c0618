/*
 * Keeps the notification preview context in a single keychain item: it turns the context to and
 * from JSON, decides whether a decoded record may be used now, and reads and writes the item. load
 * finds the item through keychainQuery, then turns away any item that is too large, does not
 * decode or is not usable. save calls load twice, once to skip rewriting an identical record and
 * once to decide whether to keep the revision, and then updates, adds or deletes the item.
 * Failures never surface as errors: a read that fails yields none, and a write that fails deletes
 * the item.
 */
#include "shared/notification_preview_context.h"

#include <stdexcept>
#include <utility>

#include "base/decoding_error.h"
#include "base/json.h"
#include "shared/halvo_origins.h"

namespace halvo {

bool NotificationPreviewContext::isUsable(const Clock& clock) const {
  if (!HalvoOrigins::isKnown(origin)) return false;
  if (!session.isValid()) return false;
  // An expired access token is still of use when the installation can renew it before the fetch.
  if (!(session.expiresAt > clock.nowMilliseconds()) && !installationEpoch) return false;
  // The push capability is checked last, so an expired token with an installation epoch still
  // passes only when its session can receive pushes.
  return session.capabilities.push;
}

nlohmann::json NotificationPreviewContext::toJson() const {
  nlohmann::json json{
      {"revision", uuidJson(revision)},
      {"origin", origin},
      {"session", session.toJson()},
  };
  putOptional(json, "installationEpoch", installationEpoch);
  return json;
}

NotificationPreviewContext NotificationPreviewContext::fromJson(const nlohmann::json& json) {
  NotificationPreviewContext context;
  // A missing or mistyped required field throws partway through and no context is returned; load
  // catches that DecodingError and treats the item as absent.
  context.installationEpoch = optionalUuid(json, "installationEpoch");
  context.revision = requireUuid(json, "revision");
  context.origin = requireString(json, "origin");
  context.session = NativeSession::fromJson(requireObject(json, "session"));
  return context;
}

NotificationPreviewContext::Store::Configuration NotificationPreviewContext::Store::Configuration::fromBundle(
    const Bundle& bundle) {
  return Configuration{
      .hostBundleId = bundle.string("HalvoPreviewHostBundleID"),
      .keychainGroup = bundle.string("HalvoPreviewKeychainGroup"),
  };
}

NotificationPreviewContext::Store::Store(std::shared_ptr<Keychain> keychain, Configuration configuration,
                                         const Clock& clock)
    : keychain_(std::move(keychain)), configuration_(std::move(configuration)), clock_(clock) {}

std::optional<KeychainQuery> NotificationPreviewContext::Store::keychainQuery() const {
  const auto& host = configuration_.hostBundleId;
  if (!host || host->empty()) return std::nullopt;
  const auto& group = configuration_.keychainGroup;
  if (!group || group->empty() || group->find("$(") != std::string::npos) return std::nullopt;
  return KeychainQuery{
      .schema = KeychainSchema::shared,
      .service = *host + std::string(kServiceSuffix),
      .account = std::string(kAccount),
      .accessGroup = *group,
  };
}

std::optional<NotificationPreviewContext> NotificationPreviewContext::Store::load() const {
  const auto query = keychainQuery();
  if (!query) return std::nullopt;
  const KeychainRead read = keychain_->copyMatching(*query);
  if (read.status != KeychainStatus::success) return std::nullopt;
  // The size is checked before any parsing, so an oversized item is never decoded.
  if (read.data.size() > kMaxRecordBytes) return std::nullopt;
  NotificationPreviewContext context;
  try {
    context = fromJson(parseJson(read.data));
  } catch (const DecodingError&) {
    return std::nullopt;
  }
  // A record that decodes but is not usable now is reported as absent, exactly like a missing
  // item.
  if (!context.isUsable(clock_)) return std::nullopt;
  return context;
}

void NotificationPreviewContext::Store::deleteItem(const KeychainQuery& query) const {
  // Deletions report nothing: a missing item is already what the caller wants.
  keychain_->remove(query);
}

void NotificationPreviewContext::Store::save(const NativeSession& session,
                                             const std::optional<Uuid>& installationEpoch) const {
  // Rewriting an unchanged record would only wake readers that compare revisions for nothing.
  if (const auto stored = load()) {
    // The revision is not compared, and the origin is compared with the current one. load returns
    // only usable records, so a stored record that has become unusable never matches here and is
    // always rewritten or deleted.
    if (stored->session.token == session.token && stored->installationEpoch == installationEpoch &&
        stored->origin == HalvoOrigins::current().absoluteString() &&
        stored->session.identity == session.identity && stored->session.expiresAt == session.expiresAt &&
        stored->session.capabilities.push == session.capabilities.push) {
      return;
    }
  }

  // The renewal credential never leaves the installation record.
  NativeSession stripped = session;
  stripped.renewal.reset();

  // The revision survives renewals of one installation and account, and only those.
  Uuid revision = Uuid::random();
  if (installationEpoch) {
    // The revision is kept only when a usable record with the same epoch and identity is already
    // stored. The same epoch with another identity gets a new revision, and so does any save
    // without an epoch.
    if (const auto previous = load();
        previous && previous->installationEpoch == installationEpoch && previous->session.identity == session.identity) {
      revision = previous->revision;
    }
  }

  const auto query = keychainQuery();
  // When the item cannot be named, nothing is written or deleted.
  if (!query) return;

  // Unlike isUsable, this check deletes an expired session even when an installation epoch could
  // renew it.
  if (!session.isValid() || !(session.expiresAt > clock_.nowMilliseconds()) || !session.capabilities.push) {
    deleteItem(*query);
    return;
  }

  const NotificationPreviewContext record{
      .installationEpoch = installationEpoch,
      .revision = revision,
      .origin = HalvoOrigins::current().absoluteString(),
      .session = std::move(stripped),
  };
  std::string data;
  try {
    data = serializePlain(record.toJson());
  } catch (const std::invalid_argument&) {
    // A record that cannot be serialized deletes the item, so readers never keep seeing the
    // previous session.
    deleteItem(*query);
    return;
  }

  // The item is updated first and added only when it does not exist yet; any other failure of
  // either call deletes the item.
  KeychainStatus status = keychain_->update(*query, data);
  if (status == KeychainStatus::itemNotFound) status = keychain_->add(*query, data);
  if (status != KeychainStatus::success) deleteItem(*query);
}

}  // namespace halvo
