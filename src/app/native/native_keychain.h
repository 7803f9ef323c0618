#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bundle.h"
#include "platform/keychain.h"

namespace halvo {

// The application's own keyring items, apart from the ones it shares with the notification
// service: this device's identifier (account "installation") and a device session that came
// without a renewal credential (account "session"). Failures are never shown to the user: a
// failed read is an absent item, a failed write is reported to the caller only as false.
class NativeKeychain {
 public:
  // `bundleIdentifier` is the main bundle's identifier; none when the bundle has none, in which
  // case the built-in reverse-domain name names the items instead.
  NativeKeychain(std::shared_ptr<Keychain> keychain, std::optional<std::string> bundleIdentifier);

  // Names the items after the given bundle's `CFBundleIdentifier`.
  static NativeKeychain forBundle(std::shared_ptr<Keychain> keychain, const Bundle& bundle);

  // The bundle identifier followed by ".native".
  const std::string& service() const { return service_; }

  // The item's data; none when it is missing or cannot be read.
  std::optional<std::string> read(std::string_view account) const;

  // Whether the item now holds `data`: replaces the item, or adds it when there is none.
  bool write(std::string_view data, std::string_view account) const;

  // Deletes the item. Whether it is now gone: true when it was deleted or was already missing,
  // false when the keychain failed.
  bool remove(std::string_view account) const;

  // The stored device identifier when it is a UUID (returned exactly as stored, in either case);
  // otherwise a new lower-case UUID, which is stored and returned. A failed store still returns
  // the new identifier, so the caller is never left without one.
  std::string deviceIdentifier() const;

 private:
  KeychainQuery query(std::string_view account) const;

  std::shared_ptr<Keychain> keychain_;
  std::string service_;
};

}  // namespace halvo
