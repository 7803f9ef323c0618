#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <string_view>

#include "base/clock.h"
#include "base/sleep.h"
#include "base/task.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "platform/keychain.h"
#include "shared/installation_state.h"
#include "shared/renewal_failure.h"
#include "shared/renewal_lock_file.h"

namespace halvo {

// Reads and writes the installation record that both programs share, the keychain items behind
// it, and the lock file that serialises every renewal across the two programs.
//
// All operations but `withLock` are synchronous and run on the caller's executor. The store has no
// lock of its own: writers of the record take `withLock` around each read-modify-write, so readers
// outside it see either the old or the new record. Whoever starts `withLock` keeps the store alive
// until the returned task has finished.
class InstallationRenewalStore {
 public:
  // The stored bytes of the record, or none when nothing is stored.
  using Reader = std::function<std::optional<std::string>()>;
  // Stores the bytes of the record; none deletes it.
  using Writer = std::function<void(const std::optional<std::string>&)>;
  // Where the lock file is, or none when it cannot be had.
  using LockLocation = std::function<std::optional<std::filesystem::path>()>;
  // Whether a stored origin may still be used.
  using OriginCheck = std::function<bool(std::string_view)>;

  // The information property list keys the store depends on, each present only when its value
  // is a string. Both programs carry the same values, so they find the same items and lock file.
  struct Configuration {
    std::optional<std::string> hostBundleId;   // HalvoPreviewHostBundleID
    std::optional<std::string> keychainGroup;  // HalvoPreviewKeychainGroup
    std::optional<std::string> appGroup;       // HalvoRenewalAppGroup

    static Configuration fromBundle(const Bundle& bundle);
  };

  // Stand-ins for the keychain item and the application group; each one left empty takes the
  // default: the "state" item and the lock file in the application group's container.
  struct Overrides {
    Reader reader;
    Writer writer;
    LockLocation lockURL;
  };

  // Records are small; a larger item is refused before it is parsed, so a damaged or planted
  // item cannot make either program spend memory and time on it.
  static constexpr std::size_t kMaxRecordBytes = 65536;
  static constexpr std::string_view kServiceSuffix = ".installation-renewal";
  static constexpr std::string_view kStateAccount = "state";
  static constexpr std::string_view kExchangeAccount = "exchange";
  static constexpr std::string_view kLockFileName = "halvo-renewal.lock";
  // A renewal request gives up after 9 s, so a holder normally releases well within the wait.
  static constexpr Duration kLockTimeout = std::chrono::seconds(10);
  static constexpr Duration kLockRetryInterval = std::chrono::milliseconds(25);

  // `keychain` and `environment` must outlive the store. `isKnownOrigin` decides which stored
  // origins a loaded record may have; left empty, it is `HalvoOrigins::isKnown`.
  InstallationRenewalStore(Keychain& keychain, const Environment& environment, Configuration configuration,
                           OriginCheck isKnownOrigin = {}, Overrides overrides = {});
  // The default reader, writer and lock location refer to this very store.
  InstallationRenewalStore(const InstallationRenewalStore&) = delete;
  InstallationRenewalStore& operator=(const InstallationRenewalStore&) = delete;

  // The store of a running program: the keys of its main bundle, the process environment, the
  // process's origin rules and the given keychain.
  static std::shared_ptr<InstallationRenewalStore> makeDefault(Keychain& keychain);

  // The stored record, or none. The reader's error passes unchanged (`storage` from the keychain);
  // a record that is too long, undecodable, for an origin no longer accepted, or without a valid
  // session and renewal fails with `invalidResponse` and is left where it is. Expiry is not
  // examined here.
  std::optional<InstallationState> load() const;

  // Writes the record, or deletes it when given none. Encoding and writer errors pass unchanged.
  void save(const std::optional<InstallationState>& state) const;

  // Whether the record's credential may still be used to renew: a valid renewal, not being
  // revoked, before its absolute lapse time, and before its idle lapse time unless an operation
  // is pending. A pending operation must be repeated even after the idle lapse, since the server
  // may already have rotated the credential on its side.
  static bool canRenew(const InstallationState& state, const Clock& clock);

  // Names the shared item of `account`, or none when the configuration cannot name it: without
  // a host bundle identifier, or without a usable access group. An empty or unexpanded ("$(")
  // access group would place the item where the other program cannot find it.
  std::optional<KeychainQuery> keychainQuery(std::string_view account) const;

  // The item's data, or none when there is no item. Throws `storage` when there is no query or
  // the keychain fails.
  std::optional<std::string> keychainRead(std::string_view account) const;

  // Stores the data (updating the item in place, or adding it when there is none), or deletes
  // the item when given none (a missing item counts as deleted). Throws `storage` when there is
  // no query or the keychain fails.
  void keychainWrite(const std::optional<std::string>& data, std::string_view account) const;

  // The lock file's location from the overrides or, by default, `defaultLockURL`.
  std::optional<std::filesystem::path> lockURL() const;

  // "halvo-renewal.lock" in the application group's container; none without the key or the
  // container.
  std::optional<std::filesystem::path> defaultLockURL() const;

  bool isLockAvailable() const { return lockURL().has_value(); }

  // The identifier the session link hands the page for its renewal request: the stored one when
  // it is a UUID (returned exactly as stored), otherwise a new lower-case one that is stored first.
  // An unreadable item counts as missing; throws `storage` only when a new one cannot be stored.
  std::string exchangeIdentifier() const;

  // Runs `body` while this process holds the renewal lock and returns its result. Waits for a
  // lock held elsewhere by suspending, never by blocking the loop, and gives up with `busy` after
  // 10 s. Throws `storage` without a lock location or when the file cannot be opened, the task's
  // `Cancelled` when it is cancelled before the body starts, and the body's error unchanged. The
  // lock is released and the file closed on every way out. A body must not take the lock again:
  // it would wait for itself until `busy`.
  template <class T>
  Task<T> withLock(std::function<Task<T>()> body) const;

  // The checks of `load` on stored bytes.
  static InstallationState decodeRecord(std::string_view bytes, const OriginCheck& isKnownOrigin);

 private:
  Keychain& keychain_;
  const Environment& environment_;
  Configuration configuration_;
  OriginCheck isKnownOrigin_;
  Reader reader_;
  Writer writer_;
  LockLocation lockURL_;
};

template <class T>
Task<T> InstallationRenewalStore::withLock(std::function<Task<T>()> body) const {
  const std::optional<std::filesystem::path> location = lockURL();
  if (!location) {
    throw RenewalFailure::storage();
  }
  std::optional<RenewalLockFile> file = RenewalLockFile::open(*location);
  if (!file) {
    throw RenewalFailure::storage();
  }
  // The wait is measured on the monotonic clock, so that a change of the wall clock neither
  // ends it early nor stretches it.
  Executor* executor = co_await currentExecutor();
  const Duration deadline = executor->clock().uptime() + kLockTimeout;
  for (;;) {
    const RenewalLockFile::Attempt attempt = file->tryLock();
    if (attempt == RenewalLockFile::Attempt::locked) {
      break;
    }
    if (attempt == RenewalLockFile::Attempt::failed || executor->clock().uptime() >= deadline) {
      throw RenewalFailure::busy();
    }
    // A cancellation ends the wait here with `Cancelled`; the file closes on the way out.
    co_await sleep(kLockRetryInterval);
  }
  co_await checkCancellation();
  Task<T> running = body();
  if constexpr (std::is_void_v<T>) {
    co_await std::move(running);
  } else {
    T result = co_await std::move(running);
    co_return result;
  }
}

}  // namespace halvo
