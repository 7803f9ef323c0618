#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/uuid.h"
#include "platform/bundle.h"
#include "platform/keychain.h"
#include "shared/native_session.h"

namespace halvo {

// What the notification service and the application's local alerts need to fetch a message
// preview: the device session (never its renewal credential, which stays in the installation
// record), the origin it was issued for, and the installation that can renew it. Only the
// application writes it, and only while the user allows previews; the revision tells a reader
// that captured it before a request whether the record still describes the same installation
// and account afterwards.
struct NotificationPreviewContext {
  std::optional<Uuid> installationEpoch;
  Uuid revision;
  std::string origin;
  NativeSession session;

  friend bool operator==(const NotificationPreviewContext&, const NotificationPreviewContext&) = default;

  // Whether a preview may be fetched with it now: a known origin, a valid session that can
  // receive pushes, and a token that has not expired unless the installation can renew it.
  bool isUsable(const Clock& clock) const;

  // An absent epoch is left out; UUIDs are written in upper case and read in either case.
  nlohmann::json toJson() const;
  // Throws DecodingError on a missing or mistyped field.
  static NotificationPreviewContext fromJson(const nlohmann::json& json);

  class Store;
};

// The one keyring item that holds the preview context, shared by both programs through the
// access group. Nothing here reports an error: a record that cannot be read is absent, and a
// record that cannot be written is removed, so that no reader ever sees a stale one.
class NotificationPreviewContext::Store {
 public:
  // The information property list keys that name the item, each present only when its value is
  // a string. Both programs carry the same values, so they find the same item.
  struct Configuration {
    std::optional<std::string> hostBundleId;   // HalvoPreviewHostBundleID
    std::optional<std::string> keychainGroup;  // HalvoPreviewKeychainGroup

    static Configuration fromBundle(const Bundle& bundle);
  };

  // The record is small; a larger item is refused unread, so a damaged or planted item cannot
  // make either program spend memory and time on it.
  static constexpr std::size_t kMaxRecordBytes = 32768;
  static constexpr std::string_view kServiceSuffix = ".notification-previews";
  static constexpr std::string_view kAccount = "current";

  // `clock` must outlive the store; it is the clock of the executor the store is used on.
  Store(std::shared_ptr<Keychain> keychain, Configuration configuration, const Clock& clock);

  // The item, or none when the configuration cannot name it: without a host bundle identifier,
  // or without a usable access group (empty, or still holding an unexpanded "$(" build
  // variable), which would put the item where the other program cannot find it. Deleters pass
  // it to the keychain and ignore the status; without it nothing is deleted.
  std::optional<KeychainQuery> keychainQuery() const;

  // The stored record when it can be read, is at most 32,768 bytes, decodes, and is usable now.
  std::optional<NotificationPreviewContext> load() const;

  // Stores the session (without its renewal) for the current web origin, keeps the item untouched
  // when it already says the same, or deletes it when the session is not fit to be stored or the
  // write fails. The revision is kept only for the same installation epoch and account.
  void save(const NativeSession& session, const std::optional<Uuid>& installationEpoch) const;

 private:
  void deleteItem(const KeychainQuery& query) const;

  std::shared_ptr<Keychain> keychain_;
  Configuration configuration_;
  const Clock& clock_;
};

}  // namespace halvo
