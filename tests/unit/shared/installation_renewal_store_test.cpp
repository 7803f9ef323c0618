/*
 * Tests the installation renewal store against an in-memory keychain that logs each operation and
 * can be armed to fail the next call of a given kind. The fixture owns the keychain, a map
 * environment, a virtual clock and a store built from the full configuration. storeWith builds a
 * second store when a case needs another configuration. The origin check hands the store records
 * each origin it is asked about and accepts only the builder's record origin. Tests read the
 * keychain log to check which operations ran and in what order, and failureOf turns a thrown
 * RenewalFailure into a value they can compare.
 */
#include "shared/installation_renewal_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../platform/scratch_directory.h"
#include "base/clock.h"
#include "base/uuid.h"
#include "installation_state_builder.h"
#include "support/memory_keychain.h"

namespace halvo {
namespace {

using nlohmann::json;
using Operation = test::MemoryKeychain::Operation;
using Configuration = InstallationRenewalStore::Configuration;
using test::aRecord;

// All three keys are set, so the store can build its keychain query and find its lock location;
// cases that need a gap start from this and drop a key.
Configuration fullConfiguration() {
  return Configuration{
      .hostBundleId = "com.example.Host",
      .keychainGroup = "com.example.Host.shared",
      .appGroup = "group.com.example.Host",
  };
}

// The exact query the store is expected to send for an account: the service is the host id plus
// ".installation-renewal" and the access group is the keychain group. Tests compare logged queries
// with it and use it to seed or read items directly.
KeychainQuery sharedItem(std::string account) {
  return KeychainQuery{
      .schema = KeychainSchema::shared,
      .service = "com.example.Host.installation-renewal",
      .account = std::move(account),
      .accessGroup = "com.example.Host.shared",
  };
}

// Runs `action` and answers the RenewalFailure it threw, or none when it threw nothing.
std::optional<RenewalFailure> failureOf(const std::function<void()>& action) {
  // Any other exception type passes through uncaught, so a test expecting a foreign type must
  // catch it itself.
  try {
    action();
  } catch (const RenewalFailure& failure) {
    return failure;
  }
  return std::nullopt;
}

class InstallationRenewalStoreTest : public ::testing::Test {
 protected:
  // emplace destroys any earlier custom store before building the new one, so a reference from an
  // earlier call must not be used after the next call.
  InstallationRenewalStore& storeWith(Configuration configuration) {
    custom_.emplace(keychain, environment, std::move(configuration), knownOrigin());
    return *custom_;
  }

  // Each call of the returned check appends its argument to askedOrigins, so a test can count the
  // consultations. Only an exact match with kRecordOrigin passes, so an origin with a trailing
  // slash fails.
  InstallationRenewalStore::OriginCheck knownOrigin() {
    return [this](std::string_view origin) {
      askedOrigins.emplace_back(origin);
      return origin == test::kRecordOrigin;
    };
  }

  // Scans the whole log, so callers clear it first when only one case's operations should count.
  bool removedAnything() const {
    for (const auto& entry : keychain.log()) {
      if (entry.op == Operation::remove) return true;
    }
    return false;
  }

  test::MemoryKeychain keychain;
  MapEnvironment environment;
  VirtualClock clock;
  std::vector<std::string> askedOrigins;
  // Declared after keychain, environment and askedOrigins, so those members already exist when
  // this store is built and the origin check captures a live this.
  InstallationRenewalStore store{keychain, environment, fullConfiguration(), knownOrigin()};

 private:
  // Empty until storeWith is first called.
  std::optional<InstallationRenewalStore> custom_;
};

// With nothing stored, load answers none rather than failing, after exactly one read of the
// "state" account.
TEST_F(InstallationRenewalStoreTest, NothingStoredLoadsAsNone) {
  EXPECT_EQ(store.load(), std::nullopt);
  ASSERT_EQ(keychain.log().size(), 1u);
  EXPECT_EQ(keychain.log()[0].query, sharedItem("state"));
}

// Across the save and the load, the origin check runs once, with the record's origin. The stored
// JSON carries the epoch in upper case.
TEST_F(InstallationRenewalStoreTest, ASavedRecordIsTheSharedStateItemAndLoadsBack) {
  store.save(aRecord());
  const std::optional<std::string> stored = keychain.item(sharedItem("state"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::parse(*stored)["epoch"], "0A1B2C3D-4E5F-4A6B-9C8D-7E6F5A4B3C2D");
  EXPECT_EQ(store.load(), aRecord());
  EXPECT_EQ(askedOrigins, std::vector<std::string>{test::kRecordOrigin});
}

// Expected log: the first save tries an update, finds nothing and adds; the second save updates in
// place; each clear issues one remove. The second remove finds nothing and still does not throw.
// Log entry 2 is the second update, so it must carry the changed record's bytes.
TEST_F(InstallationRenewalStoreTest, WritingAddsOnceThenUpdatesInPlaceAndDeletingIsIdempotent) {
  store.save(aRecord());
  InstallationState changed = aRecord();
  changed.retryAfter = VirtualClock::kDefaultWallMilliseconds + 5000;
  store.save(changed);
  store.save(std::nullopt);
  EXPECT_NO_THROW(store.save(std::nullopt));

  std::vector<Operation> operations;
  for (const auto& entry : keychain.log()) operations.push_back(entry.op);
  EXPECT_EQ(operations, (std::vector<Operation>{Operation::update, Operation::add, Operation::update,
                                                Operation::remove, Operation::remove}));
  EXPECT_EQ(keychain.log()[2].data, changed.encode());
  EXPECT_EQ(keychain.itemCount(), 0u);
  EXPECT_EQ(store.load(), std::nullopt);
}

// Each case uses a fresh keychain so that the armed failure hits only that case's single action. A
// not-found answer is no failure for reads and removes. For a save, the update on the empty
// keychain finds nothing and the add that follows is the call that fails.
TEST_F(InstallationRenewalStoreTest, KeychainFailuresBecomeStorageAndANotFoundIsNoFailure) {
  const struct {
    const char* name;
    Operation op;
    KeychainStatus status;
    std::function<void(InstallationRenewalStore&)> act;
    bool fails;
  } cases[] = {
      {"read fails", Operation::copyMatching, KeychainStatus::failure, [](auto& s) { (void)s.load(); }, true},
      {"read finds nothing", Operation::copyMatching, KeychainStatus::itemNotFound,
       [](auto& s) { (void)s.load(); }, false},
      {"update fails", Operation::update, KeychainStatus::failure, [](auto& s) { s.save(aRecord()); }, true},
      {"add after not found fails", Operation::add, KeychainStatus::failure,
       [](auto& s) { s.save(aRecord()); }, true},
      {"delete fails", Operation::remove, KeychainStatus::failure, [](auto& s) { s.save(std::nullopt); },
       true},
      {"delete finds nothing", Operation::remove, KeychainStatus::itemNotFound,
       [](auto& s) { s.save(std::nullopt); }, false},
  };
  for (const auto& c : cases) {
    test::MemoryKeychain faulty;
    InstallationRenewalStore subject(faulty, environment, fullConfiguration(), knownOrigin());
    // Arms one failure with this status for the next operation of this kind only.
    faulty.failNext(c.op, c.status);
    const auto failure = failureOf([&] { c.act(subject); });
    if (c.fails) {
      EXPECT_EQ(failure, RenewalFailure::storage()) << c.name;
    } else {
      EXPECT_EQ(failure, std::nullopt) << c.name;
    }
  }
}

// A plain failure on the update is not treated like not-found, so the save stops: one logged
// operation and nothing stored.
TEST_F(InstallationRenewalStoreTest, AFailedUpdateIsNotFollowedByAnAdd) {
  keychain.failNext(Operation::update, KeychainStatus::failure);
  EXPECT_EQ(failureOf([&] { store.save(aRecord()); }), RenewalFailure::storage());
  ASSERT_EQ(keychain.log().size(), 1u);
  EXPECT_EQ(keychain.itemCount(), 0u);
}

// The host is joined as given, so an empty host gives ".installation-renewal". No host, no group,
// an empty group or a group holding an unexpanded "$(...)" reference gives no query, while a lone
// dollar sign is accepted. The access group in the query is the group unchanged, and the account
// is whatever was asked for.
TEST_F(InstallationRenewalStoreTest, TheQueryNeedsAHostAndAUsableAccessGroup) {
  const struct {
    const char* name;
    std::optional<std::string> host;
    std::optional<std::string> group;
    std::optional<std::string> service;  // none: no query
  } cases[] = {
      {"both set", "com.example.Host", "com.example.Host.shared", "com.example.Host.installation-renewal"},
      {"empty host is taken as it is", "", "com.example.Host.shared", ".installation-renewal"},
      {"no host", std::nullopt, "com.example.Host.shared", std::nullopt},
      {"no group", "com.example.Host", std::nullopt, std::nullopt},
      {"empty group", "com.example.Host", "", std::nullopt},
      {"unexpanded group", "com.example.Host", "$(AppIdentifierPrefix)com.example.shared", std::nullopt},
      {"unexpanded inside the group", "com.example.$(PRODUCT).shared", "com.x.$(TEAM)", std::nullopt},
      {"a dollar alone is fine", "com.example.Host", "com.example$shared",
       "com.example.Host.installation-renewal"},
  };
  for (const auto& c : cases) {
    // Only the host and group are set, so appGroup stays empty; the query does not depend on it.
    InstallationRenewalStore& subject = storeWith({.hostBundleId = c.host, .keychainGroup = c.group});
    const std::optional<KeychainQuery> query = subject.keychainQuery("exchange");
    if (!c.service) {
      EXPECT_EQ(query, std::nullopt) << c.name;
      continue;
    }
    ASSERT_TRUE(query) << c.name;
    EXPECT_EQ(*query, (KeychainQuery{KeychainSchema::shared, *c.service, "exchange", *c.group})) << c.name;
  }
}

// An item is present, yet because the group is unexpanded every load, save, clear and
// exchangeIdentifier throws storage before touching the keychain, so the log stays empty.
TEST_F(InstallationRenewalStoreTest, WithoutAQueryEveryReadAndWriteFailsWithStorageUntouched) {
  keychain.put(sharedItem("state"), aRecord().encode());
  InstallationRenewalStore& subject = storeWith(
      {.hostBundleId = "com.example.Host", .keychainGroup = "$(TeamIdentifierPrefix)com.example.shared"});
  EXPECT_EQ(failureOf([&] { (void)subject.load(); }), RenewalFailure::storage());
  EXPECT_EQ(failureOf([&] { subject.save(aRecord()); }), RenewalFailure::storage());
  EXPECT_EQ(failureOf([&] { subject.save(std::nullopt); }), RenewalFailure::storage());
  EXPECT_EQ(failureOf([&] { (void)subject.exchangeIdentifier(); }), RenewalFailure::storage());
  EXPECT_TRUE(keychain.log().empty());
}

// Each case stores bytes that fail one check. The load must throw invalidResponse and leave the
// item exactly as stored, with no remove in the log. The cases cover text that is not JSON, JSON
// of the wrong type, an origin the check refuses, a missing or null renewal, a 31-character token,
// a token holding a space, a zero expiry, a foreign protocol, an idle lapse after the absolute one
// and mistyped fields.
TEST_F(InstallationRenewalStoreTest, UnusableStoredRecordsLoadAsInvalidResponseAndStay) {
  // Edits a parsed copy of the valid record, so each case breaks exactly one thing.
  auto with = [](const std::function<void(json&)>& change) {
    json record = json::parse(aRecord().encode());
    change(record);
    return record.dump();
  };
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "state"},
      {"binary", std::string("\x00\xff\xfe{\"epoch\"", 10)},
      {"truncated", aRecord().encode().substr(0, 100)},
      {"an array", "[]"},
      {"a string", "\"record\""},
      {"unknown origin", with([](json& r) { r["origin"] = "https://evil.example"; })},
      {"origin differing in a trailing slash",
       with([](json& r) { r["origin"] = "https://app.halvo.example/"; })},
      {"session without renewal key", with([](json& r) { r["session"].erase("renewal"); })},
      {"session with null renewal", with([](json& r) { r["session"]["renewal"] = nullptr; })},
      {"session token too short", with([](json& r) { r["session"]["token"] = std::string(31, 't'); })},
      {"session token with a space",
       with([](json& r) { r["session"]["token"] = std::string(20, 't') + " x" + std::string(20, 't'); })},
      {"session expired at zero", with([](json& r) { r["session"]["expiresAt"] = 0; })},
      {"renewal of another protocol",
       with([](json& r) { r["session"]["renewal"]["protocol"] = "halvo-installation-renewal-v2"; })},
      {"renewal idle after absolute", with([](json& r) { r["session"]["renewal"]["idleExpiresAt"] = 1e15; })},
      {"missing device", with([](json& r) { r.erase("device"); })},
      {"epoch as a number", with([](json& r) { r["epoch"] = 7; })},
  };
  for (const auto& c : cases) {
    keychain.put(sharedItem("state"), c.bytes);
    // Cleared after the put, so removedAnything sees only the load's own operations.
    keychain.clearLog();
    EXPECT_EQ(failureOf([&] { (void)store.load(); }), RenewalFailure::invalidResponse()) << c.name;
    EXPECT_EQ(keychain.item(sharedItem("state")), c.bytes) << c.name;
    EXPECT_FALSE(removedAnything()) << c.name;
  }
}

// The cap is inclusive: a record of exactly kMaxRecordBytes loads, and one byte more is refused as
// invalidResponse.
TEST_F(InstallationRenewalStoreTest, ARecordOfTheCapLoadsAndOneByteMoreDoesNot) {
  const std::string record = aRecord().encode();
  // Trailing white space is valid JSON, so the record itself stays the same.
  const std::string atCap =
      record + std::string(InstallationRenewalStore::kMaxRecordBytes - record.size(), ' ');
  // Pins the cap at 65536 bytes.
  ASSERT_EQ(atCap.size(), 65536u);
  keychain.put(sharedItem("state"), atCap);
  EXPECT_EQ(store.load(), aRecord());

  keychain.put(sharedItem("state"), atCap + " ");
  EXPECT_EQ(failureOf([&] { (void)store.load(); }), RenewalFailure::invalidResponse());
}

// Times long past still load and compare equal, so lapses are judged by canRenew and not by load.
// Idle 2 stays before absolute 3, so the rule that the idle lapse comes before the absolute one
// still holds.
TEST_F(InstallationRenewalStoreTest, ExpiryPlaysNoPartInLoading) {
  InstallationState lapsed = aRecord();
  lapsed.session.expiresAt = 1;
  lapsed.session.renewal->idleExpiresAt = 2;
  lapsed.session.renewal->absoluteExpiresAt = 3;
  lapsed.session.renewal->refreshAfter = 1;
  store.save(lapsed);
  EXPECT_EQ(store.load(), lapsed);
}

// A type unrelated to RenewalFailure, so the test can see it arrive unchanged.
struct ReaderError {
  int code;
};

// The store is built with reader and writer hooks in place of keychain access. A foreign exception
// from the reader and a RenewalFailure with its code from the writer both reach the caller as
// thrown, and the keychain is never used.
TEST_F(InstallationRenewalStoreTest, ReaderAndWriterErrorsPassUnchanged) {
  InstallationRenewalStore subject(
      keychain, environment, fullConfiguration(), knownOrigin(),
      {.reader = []() -> std::optional<std::string> { throw ReaderError{7}; },
       .writer = [](const std::optional<std::string>&) { throw RenewalFailure::unavailable(418); }});
  // A plain try, because failureOf would not catch ReaderError.
  try {
    (void)subject.load();
    ADD_FAILURE() << "load did not throw";
  } catch (const ReaderError& error) {
    EXPECT_EQ(error.code, 7);
  }
  EXPECT_EQ(failureOf([&] { subject.save(aRecord()); }), RenewalFailure::unavailable(418));
  EXPECT_TRUE(keychain.log().empty());
}

// Encoding refuses infinity with invalid_argument. The save lets that through before any keychain
// operation, so nothing partial is written.
TEST_F(InstallationRenewalStoreTest, ARecordJsonCannotHoldIsNotWritten) {
  InstallationState state = aRecord();
  state.retryAfter = std::numeric_limits<double>::infinity();
  EXPECT_THROW(store.save(state), std::invalid_argument);
  EXPECT_TRUE(keychain.log().empty());
}

// Rules traced by the cases: the idle lapse must lie strictly after now unless an operation is
// pending, and the absolute lapse must lie strictly after now even when one is. A revoking flag
// set to true blocks renewal, while false does not. A renewal with the expected protocol and a
// long enough refresh token is needed. The session's own expiry plays no part.
TEST_F(InstallationRenewalStoreTest, CanRenewWhileTheCredentialLasts) {
  // The builder's record is built on the virtual clock's default time, so its lapses are 1 day and
  // 30 days ahead of this now.
  const double now = clock.nowMilliseconds();
  const RenewalOperation operation{"5e0c4d2a-1b3f-4e5d-8a7b-6c5d4e3f2a1b", "rt_pending"};
  const struct {
    const char* name;
    std::function<void(InstallationState&)> change;
    bool canRenew;
  } cases[] = {
      {"fresh", [](InstallationState&) {}, true},
      {"idle lapse passed", [&](InstallationState& s) { s.session.renewal->idleExpiresAt = now - 1; }, false},
      {"idle lapse passed with a pending operation",
       [&](InstallationState& s) {
         s.session.renewal->idleExpiresAt = now - 1;
         s.pending = operation;
       },
       true},
      {"idle lapse equal to now", [&](InstallationState& s) { s.session.renewal->idleExpiresAt = now; },
       false},
      {"absolute lapse equal to now, pending",
       [&](InstallationState& s) {
         s.session.renewal->idleExpiresAt = now - 1000;
         s.session.renewal->absoluteExpiresAt = now;
         s.pending = operation;
       },
       false},
      {"absolute lapse just ahead",
       [&](InstallationState& s) {
         s.session.renewal->absoluteExpiresAt = now + 1;
         // The idle lapse is moved too, keeping it no later than the absolute lapse.
         s.session.renewal->idleExpiresAt = now + 1;
       },
       true},
      {"being revoked", [](InstallationState& s) { s.revoking = true; }, false},
      {"revoking false", [](InstallationState& s) { s.revoking = false; }, true},
      {"session expired long ago", [](InstallationState& s) { s.session.expiresAt = 1; }, true},
      {"no renewal", [](InstallationState& s) { s.session.renewal.reset(); }, false},
      {"renewal of another protocol", [](InstallationState& s) { s.session.renewal->protocol = "v0"; },
       false},
      {"refresh token too short", [](InstallationState& s) { s.session.renewal->refreshToken = "short"; },
       false},
  };
  for (const auto& c : cases) {
    InstallationState state = aRecord();
    c.change(state);
    EXPECT_EQ(InstallationRenewalStore::canRenew(state, clock), c.canRenew) << c.name;
  }
}

// A stored value that parses as a UUID, in any letter case, is returned exactly as stored after a
// single read. Anything else, and a failed read, gives a new lower-case UUID that is written under
// "exchange" and returned again on the next call.
TEST_F(InstallationRenewalStoreTest, ExchangeIdentifierKeepsAStoredUuidAndReplacesAnythingElse) {
  const struct {
    const char* name;
    std::optional<std::string> stored;
    bool readFails;
    bool kept;
  } cases[] = {
      {"upper case", "3F2504E0-4F89-41D3-9A0C-0305E82C3301", false, true},
      {"lower case", "3f2504e0-4f89-41d3-9a0c-0305e82c3301", false, true},
      {"mixed case", "3f2504E0-4f89-41D3-9a0c-0305e82c3301", false, true},
      {"nothing stored", std::nullopt, false, false},
      {"not a UUID", "exchange", false, false},
      {"a UUID with a line break", "3f2504e0-4f89-41d3-9a0c-0305e82c3301\n", false, false},
      {"a UUID in braces", "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}", false, false},
      {"not UTF-8", "\xff\xfe", false, false},
      {"unreadable", "3f2504e0-4f89-41d3-9a0c-0305e82c3301", true, false},
  };
  for (const auto& c : cases) {
    test::MemoryKeychain items;
    InstallationRenewalStore subject(items, environment, fullConfiguration(), knownOrigin());
    if (c.stored) items.put(sharedItem("exchange"), *c.stored);
    // Only the first read fails; the read on the second call succeeds.
    if (c.readFails) items.failNext(Operation::copyMatching, KeychainStatus::failure);

    const std::string identifier = subject.exchangeIdentifier();
    if (c.kept) {
      EXPECT_EQ(identifier, *c.stored) << c.name;
      // On the kept path there is only the read, so no write is logged.
      EXPECT_EQ(items.log().size(), 1u) << c.name << ": only the read";
      continue;
    }
    const std::optional<Uuid> parsed = Uuid::parse(identifier);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(identifier, parsed->lowerString()) << c.name;
    EXPECT_EQ(items.item(sharedItem("exchange")), identifier) << c.name;
    // The replacement is a new value and never the rejected stored one.
    EXPECT_NE(identifier, "3f2504e0-4f89-41d3-9a0c-0305e82c3301") << c.name;
    // The next demand finds the new one.
    EXPECT_EQ(subject.exchangeIdentifier(), identifier) << c.name;
  }
}

// A failed read alone is tolerated, as the case above shows. Here the write of the new identifier
// starts with an update that fails plainly, so no add follows and storage is thrown with nothing
// stored.
TEST_F(InstallationRenewalStoreTest, ExchangeIdentifierFailsOnlyWhenANewOneCannotBeStored) {
  keychain.failNext(Operation::copyMatching, KeychainStatus::failure);
  keychain.failNext(Operation::update, KeychainStatus::failure);
  EXPECT_EQ(failureOf([&] { (void)store.exchangeIdentifier(); }), RenewalFailure::storage());
  EXPECT_EQ(keychain.itemCount(), 0u);
}

// fromBundle reads the three keys from Info.json. A value that is not a string, whether true, null
// or an array, becomes none rather than an error.
TEST_F(InstallationRenewalStoreTest, ConfigurationReadsTheThreeKeysOnlyAsStrings) {
  test::ScratchDirectory scratch;
  {
    // The inner scope closes the stream, so the file is flushed before Bundle::load reads it.
    std::ofstream info(scratch.path() / "Info.json");
    info
        << R"({"HalvoPreviewHostBundleID":"com.example.Host","HalvoPreviewKeychainGroup":"com.example.shared",)"
        << R"("HalvoRenewalAppGroup":"group.com.example"})";
  }
  Configuration read = Configuration::fromBundle(Bundle::load(scratch.path()));
  EXPECT_EQ(read.hostBundleId, "com.example.Host");
  EXPECT_EQ(read.keychainGroup, "com.example.shared");
  EXPECT_EQ(read.appGroup, "group.com.example");
  {
    // trunc replaces the first file's contents entirely.
    std::ofstream info(scratch.path() / "Info.json", std::ios::trunc);
    info
        << R"({"HalvoPreviewHostBundleID":true,"HalvoPreviewKeychainGroup":null,"HalvoRenewalAppGroup":["g"]})";
  }
  read = Configuration::fromBundle(Bundle::load(scratch.path()));
  EXPECT_EQ(read.hostBundleId, std::nullopt);
  EXPECT_EQ(read.keychainGroup, std::nullopt);
  EXPECT_EQ(read.appGroup, std::nullopt);
}

// The lock path is XDG_RUNTIME_DIR, then the app group, then "halvo-renewal.lock". Without an app
// group or without the variable there is no path and the lock is unavailable, and a relative
// runtime directory also makes it unavailable.
TEST_F(InstallationRenewalStoreTest, TheLockLivesInTheApplicationGroupContainer) {
  test::ScratchDirectory scratch;
  environment.set("XDG_RUNTIME_DIR", scratch.path().string());
  EXPECT_EQ(store.lockURL(), scratch.path() / "group.com.example.Host" / "halvo-renewal.lock");
  EXPECT_TRUE(store.isLockAvailable());
  // Asking for the location makes the container, but never the file: only a locked renewal does.
  EXPECT_TRUE(std::filesystem::is_directory(scratch.path() / "group.com.example.Host"));
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "group.com.example.Host" / "halvo-renewal.lock"));

  Configuration withoutGroup = fullConfiguration();
  withoutGroup.appGroup.reset();
  EXPECT_EQ(storeWith(withoutGroup).lockURL(), std::nullopt);
  EXPECT_FALSE(storeWith(withoutGroup).isLockAvailable());

  environment.unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(store.lockURL(), std::nullopt);
  EXPECT_FALSE(store.isLockAvailable());
  // Only availability is checked for a relative directory; the path itself is not compared.
  environment.set("XDG_RUNTIME_DIR", "relative/run");
  EXPECT_FALSE(store.isLockAvailable());
}

}  // namespace
}  // namespace halvo
