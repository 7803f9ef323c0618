/*
 * Reads, writes and deletes the application's items in one keychain service, named by the bundle
 * identifier plus ".native", and keeps this device's identifier there. Every call builds a query
 * from the native schema, that service and the given account. A write updates first and adds only
 * when the item is missing.
 */
#include "app/native/native_keychain.h"

#include <utility>

#include "base/uuid.h"

namespace halvo {

namespace {

constexpr std::string_view kDeviceIdentifierAccount = "installation";

}  // namespace

NativeKeychain::NativeKeychain(std::shared_ptr<Keychain> keychain, std::optional<std::string> bundleIdentifier)
    : keychain_(std::move(keychain)),
      service_(bundleIdentifier.value_or(HALVO_REVERSE_DOMAIN) + ".native") {}

NativeKeychain NativeKeychain::forBundle(std::shared_ptr<Keychain> keychain, const Bundle& bundle) {
  return NativeKeychain(std::move(keychain), bundle.identifier());
}

KeychainQuery NativeKeychain::query(std::string_view account) const {
  return KeychainQuery{KeychainSchema::native, service_, std::string(account), {}};
}

std::optional<std::string> NativeKeychain::read(std::string_view account) const {
  auto result = keychain_->copyMatching(query(account));
  if (result.status != KeychainStatus::success) return std::nullopt;
  return std::move(result.data);
}

bool NativeKeychain::write(std::string_view data, std::string_view account) const {
  const auto item = query(account);
  auto status = keychain_->update(item, data);
  // Only itemNotFound leads to adding; any other failed update is returned as false.
  if (status == KeychainStatus::itemNotFound) status = keychain_->add(item, data);
  return status == KeychainStatus::success;
}

bool NativeKeychain::remove(std::string_view account) const {
  const KeychainStatus status = keychain_->remove(query(account));
  // An item that is already missing counts as removed, so deleting twice still returns true.
  return status == KeychainStatus::success || status == KeychainStatus::itemNotFound;
}

std::string NativeKeychain::deviceIdentifier() const {
  // A stored value that does not parse as a UUID is treated as absent and is overwritten with a
  // new one.
  if (const auto stored = read(kDeviceIdentifierAccount); stored && Uuid::parse(*stored)) {
    return *stored;
  }
  auto identifier = Uuid::random().lowerString();
  // A failed write is not fatal: the caller still gets an identifier for this use.
  write(identifier, kDeviceIdentifierAccount);
  return identifier;
}

}  // namespace halvo
