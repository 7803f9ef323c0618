/*
 * Tests NotificationPreviewContext::Store against an in-memory keychain and a virtual clock.
 * Saving a session writes one JSON record to a single shared keychain item: the session without
 * its renewal, the current origin, an optional installation epoch and a revision. Loading returns
 * that record only while it is still usable. The fixture sets the current origin through
 * HalvoOrigins before each test and clears the override afterwards. Writes are counted from the
 * keychain's operation log, and per-operation failures are injected, so tests can tell a skipped
 * write from a rewrite or a removal.
 */
#include "shared/notification_preview_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "installation_state_builder.h"
#include "platform/environment.h"
#include "shared/halvo_origins.h"
#include "support/memory_keychain.h"

namespace halvo {
namespace {

using nlohmann::json;
using test::MemoryKeychain;
using Op = MemoryKeychain::Operation;
using Store = NotificationPreviewContext::Store;

const KeychainQuery kItem{KeychainSchema::shared, "com.example.Host.notification-previews", "current",
                          "com.example.Host.shared"};
const Uuid kEpoch = *Uuid::parse("0A1B2C3D-4E5F-4A6B-9C8D-7E6F5A4B3C2D");

// Each call builds a fresh environment, so omitting the origin really removes an earlier
// HALVO_ORIGIN override rather than keeping it.
void useOrigin(std::optional<std::string> origin) {
  auto environment = std::make_shared<MapEnvironment>();
  if (origin) environment->set("HALVO_ORIGIN", *origin);
  HalvoOrigins::configure(environment, Bundle::load("/nonexistent-bundle"));
}

// A session fit to be stored: valid, unexpired, able to receive pushes, with a renewal.
NativeSession aSession() { return test::aRecord().session; }

class NotificationPreviewContextTest : public ::testing::Test {
 protected:
  // Saved records then carry test::kRecordOrigin, and load treats that origin as known.
  void SetUp() override { useOrigin(test::kRecordOrigin); }
  void TearDown() override { useOrigin(std::nullopt); }

  double now() const { return clock.nowMilliseconds(); }

  // Returns nothing when the item is absent; json::parse throws on malformed bytes, so this is
  // only called after the store itself has written.
  std::optional<json> storedJson() const {
    const auto bytes = keychain->item(kItem);
    if (!bytes) return std::nullopt;
    return json::parse(*bytes);
  }

  // Every write starts with an update (followed by an add when there is no item yet).
  std::size_t writes() const {
    std::size_t count = 0;
    for (const auto& entry : keychain->log()) {
      // Only updates are counted, so an update followed by an add still counts as one write.
      if (entry.op == Op::update) ++count;
    }
    return count;
  }

  // Members are initialised in declaration order, so clock and keychain exist before store is
  // built from them.
  VirtualClock clock;
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  Store store{keychain, {"com.example.Host", "com.example.Host.shared"}, clock};
};

TEST_F(NotificationPreviewContextTest, SavesTheSessionWithoutItsRenewalAndLoadsItBack) {
  const NativeSession session = aSession();
  ASSERT_TRUE(session.renewal);
  store.save(session, kEpoch);

  const auto written = storedJson();
  ASSERT_TRUE(written);
  // The renewal is checked both as a key and by searching the raw bytes, so it cannot appear
  // nested anywhere else in the record.
  EXPECT_FALSE((*written)["session"].contains("renewal"));
  EXPECT_EQ(keychain->item(kItem)->find("renewal"), std::string::npos);
  EXPECT_EQ((*written)["installationEpoch"], "0A1B2C3D-4E5F-4A6B-9C8D-7E6F5A4B3C2D");
  EXPECT_EQ((*written)["origin"], test::kRecordOrigin);

  const auto loaded = store.load();
  ASSERT_TRUE(loaded);
  NativeSession expected = session;
  expected.renewal.reset();
  EXPECT_EQ(loaded->session, expected);
  EXPECT_EQ(loaded->installationEpoch, kEpoch);
  EXPECT_EQ(loaded->origin, test::kRecordOrigin);
}

TEST_F(NotificationPreviewContextTest, WithoutAnEpochTheKeyIsLeftOut) {
  store.save(aSession(), std::nullopt);
  ASSERT_TRUE(storedJson());
  EXPECT_FALSE(storedJson()->contains("installationEpoch"));
  EXPECT_EQ(store.load()->installationEpoch, std::nullopt);
}

// Each configuration lacks a usable host identifier or access group; the last still holds an
// unexpanded build-setting placeholder.
TEST_F(NotificationPreviewContextTest, AnUnusableConfigurationNamesNoItemAndTouchesNothing) {
  const std::vector<std::pair<const char*, Store::Configuration>> cases = {
      {"no host bundle identifier", {std::nullopt, "com.example.Host.shared"}},
      {"empty host bundle identifier", {"", "com.example.Host.shared"}},
      {"no access group", {"com.example.Host", std::nullopt}},
      {"empty access group", {"com.example.Host", ""}},
      {"unexpanded access group", {"com.example.Host", "$(TeamIdentifierPrefix)com.example.Host.shared"}},
  };
  keychain->put(kItem, "untouched");
  for (const auto& [name, configuration] : cases) {
    SCOPED_TRACE(name);
    keychain->clearLog();
    const Store unusable(keychain, configuration, clock);
    EXPECT_EQ(unusable.keychainQuery(), std::nullopt);
    EXPECT_EQ(unusable.load(), std::nullopt);
    unusable.save(aSession(), kEpoch);
    NativeSession unfit = aSession();
    unfit.capabilities.push = false;
    unusable.save(unfit, kEpoch);  // would delete, had it an item
    EXPECT_TRUE(keychain->log().empty());
  }
  // The pre-seeded value survives every case, which shows that the unfit saves deleted nothing
  // either.
  EXPECT_EQ(keychain->item(kItem), "untouched");
}

TEST_F(NotificationPreviewContextTest, TheItemIsTheHostsSharedCurrentItem) {
  EXPECT_EQ(store.keychainQuery(), kItem);
}

// Refresh token, voip and nativeCalls are left out of the comparison, so the second save sees no
// change and the write count stays at 1.
TEST_F(NotificationPreviewContextTest, SavingTheSameSessionTwiceWritesOnce) {
  store.save(aSession(), kEpoch);
  const auto first = keychain->item(kItem);
  NativeSession sameButForIgnoredFields = aSession();
  sameButForIgnoredFields.renewal->refreshToken = "rt_" + std::string(45, 'z');
  sameButForIgnoredFields.capabilities.voip = !sameButForIgnoredFields.capabilities.voip;
  sameButForIgnoredFields.capabilities.nativeCalls = !sameButForIgnoredFields.capabilities.nativeCalls;
  store.save(sameButForIgnoredFields, kEpoch);
  EXPECT_EQ(writes(), 1u);
  EXPECT_EQ(keychain->item(kItem), first);
}

TEST_F(NotificationPreviewContextTest, AnyComparedDifferenceRewritesTheItem) {
  struct Case {
    const char* name;
    std::function<void(NativeSession&)> change;
    std::optional<Uuid> epoch;
  };
  const std::vector<Case> cases = {
      {"token", [](NativeSession& s) { s.token = "at_" + std::string(40, 'u'); }, kEpoch},
      {"epoch", [](NativeSession&) {}, Uuid::random()},
      {"no epoch", [](NativeSession&) {}, std::nullopt},
      {"identity", [](NativeSession& s) { s.identity.id = "user-2"; }, kEpoch},
      {"expiry", [](NativeSession& s) { s.expiresAt += 1; }, kEpoch},
      {"pushes", [](NativeSession& s) { s.capabilities.push = false; }, kEpoch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh keychain per case gives writes() a log holding only this case's operations.
    keychain = std::make_shared<MemoryKeychain>();
    const Store fresh(keychain, {"com.example.Host", "com.example.Host.shared"}, clock);
    fresh.save(aSession(), kEpoch);
    NativeSession session = aSession();
    c.change(session);
    fresh.save(session, c.epoch);
    // Rewritten, or deleted when the change makes it unfit to be stored.
    EXPECT_EQ(writes() + (keychain->item(kItem) ? 0 : 1), 2u);
  }
}

// The bundle is read at configure time, which is why the temporary directory can be removed right
// after.
TEST_F(NotificationPreviewContextTest, AMovedCurrentOriginRewritesTheItem) {
  // With the development fallback both fixed origins stay known while the current one moves.
  const std::string production = HalvoOrigins::origin(false).absoluteString();
  const std::string development = HalvoOrigins::origin(true).absoluteString();
  const std::string dir = ::testing::TempDir() + "preview-context-fallback";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/Info.json") << R"({"HalvoDeployment":"production-with-dev-fallback"})";
  HalvoOrigins::configure(std::make_shared<MapEnvironment>(), Bundle::load(dir));
  std::filesystem::remove_all(dir);

  ASSERT_TRUE(HalvoOrigins::set(production));
  store.save(aSession(), kEpoch);
  ASSERT_TRUE(HalvoOrigins::set(development));
  ASSERT_TRUE(store.load());  // the stored origin is still known
  store.save(aSession(), kEpoch);
  // Session and epoch are unchanged, so this second write happens only because the current origin
  // differs from the stored one.
  EXPECT_EQ(writes(), 2u);
  EXPECT_EQ(store.load()->origin, development);
}

// A token and expiry renewal under the same epoch and workspace keeps the revision.
TEST_F(NotificationPreviewContextTest, TheRevisionSurvivesRenewalsOfOneInstallationAndAccountOnly) {
  store.save(aSession(), kEpoch);
  const Uuid first = store.load()->revision;

  NativeSession renewed = aSession();
  renewed.token = "at_" + std::string(40, 'r');
  renewed.expiresAt += 60'000;
  store.save(renewed, kEpoch);
  EXPECT_EQ(store.load()->session.token, renewed.token);
  EXPECT_EQ(store.load()->revision, first);

  struct Case {
    const char* name;
    std::function<void(NativeSession&)> change;
    std::optional<Uuid> epoch;
  };
  const std::vector<Case> cases = {
      {"another epoch", [](NativeSession&) {}, Uuid::random()},
      {"another account", [](NativeSession& s) { s.identity.workspaceId = "workspace-2"; }, kEpoch},
      {"no epoch", [](NativeSession&) {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly saved base record, so the revision read next belongs to this
    // case.
    store.save(aSession(), kEpoch);
    const Uuid before = store.load()->revision;
    NativeSession session = aSession();
    // The token always changes, so a write happens even where the case's own change would not
    // force one.
    session.token = "at_" + std::string(40, 'c');
    c.change(session);
    store.save(session, c.epoch);
    const auto after = store.load();
    ASSERT_TRUE(after);
    EXPECT_NE(after->revision, before);
  }

  // Without an epoch even the very same session gets a new revision when it is rewritten.
  NativeSession other = aSession();
  other.token = "at_" + std::string(40, 'd');
  store.save(other, std::nullopt);
  const Uuid noEpoch = store.load()->revision;
  other.token = "at_" + std::string(40, 'e');
  store.save(other, std::nullopt);
  EXPECT_NE(store.load()->revision, noEpoch);
}

TEST_F(NotificationPreviewContextTest, ASessionUnfitToStoreDeletesAnEarlierRecord) {
  // The case "expired exactly now" shows that an expiry equal to the current time already counts
  // as expired.
  const std::vector<std::pair<const char*, std::function<void(NativeSession&, double now)>>> cases = {
      {"no pushes", [](NativeSession& s, double) { s.capabilities.push = false; }},
      {"expired exactly now", [](NativeSession& s, double now) { s.expiresAt = now; }},
      {"invalid token", [](NativeSession& s, double) { s.token = "short"; }},
      {"no workspace", [](NativeSession& s, double) { s.identity.workspaceId.clear(); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    store.save(aSession(), kEpoch);
    ASSERT_TRUE(keychain->item(kItem));
    NativeSession unfit = aSession();
    change(unfit, now());
    store.save(unfit, kEpoch);
    EXPECT_FALSE(keychain->item(kItem));
  }
}

TEST_F(NotificationPreviewContextTest, AFailedWriteRemovesTheRecord) {
  store.save(aSession(), kEpoch);
  NativeSession renewed = aSession();
  renewed.token = "at_" + std::string(40, 'r');

  // A failed update during a rewrite leaves no record behind rather than the earlier one.
  keychain->failNext(Op::update, KeychainStatus::failure);
  store.save(renewed, kEpoch);
  EXPECT_FALSE(keychain->item(kItem));

  // With no item left, the save goes on to an add; when that add fails, nothing is stored either.
  keychain->failNext(Op::add, KeychainStatus::failure);
  store.save(renewed, kEpoch);
  EXPECT_FALSE(keychain->item(kItem));

  // Failures apply to one operation only, so the next save succeeds and the record loads.
  store.save(renewed, kEpoch);
  EXPECT_TRUE(store.load());
}

TEST_F(NotificationPreviewContextTest, ASessionJsonCannotHoldRemovesTheRecord) {
  store.save(aSession(), kEpoch);
  NativeSession broken = aSession();
  // Serialising this record fails, and the store then removes the earlier record instead of
  // keeping it.
  broken.identity.id = std::string("user-\xFF", 6);  // not UTF-8: cannot be written as JSON
  store.save(broken, kEpoch);
  EXPECT_FALSE(keychain->item(kItem));
}

TEST_F(NotificationPreviewContextTest, LoadReadsUpTo32768Bytes) {
  store.save(aSession(), kEpoch);
  json record = *storedJson();
  record["padding"] = "";
  // The base size is the record with empty padding, and the padding is then sized to make the
  // total exact. For example, if base were 500, a padding of 32268 characters gives 32768 bytes,
  // and only that size loads.
  const std::size_t base = serializePlain(record).size();
  for (const std::size_t size : {std::size_t{32768}, std::size_t{32769}}) {
    SCOPED_TRACE(size);
    record["padding"] = std::string(size - base, 'p');
    const std::string bytes = serializePlain(record);
    ASSERT_EQ(bytes.size(), size);
    keychain->put(kItem, bytes);
    EXPECT_EQ(store.load().has_value(), size == 32768);
  }
}

TEST_F(NotificationPreviewContextTest, AnUnreadableOrUnusableRecordReadsAsAbsent) {
  store.save(aSession(), kEpoch);
  const json good = *storedJson();
  struct Case {
    const char* name;
    std::function<void(json&, double now)> change;
    bool usable;
  };
  // An expired session stays usable only with an epoch. Lower-case UUIDs are accepted and unknown
  // keys are ignored.
  const std::vector<Case> cases = {
      {"expired, with an epoch", [](json& r, double now) { r["session"]["expiresAt"] = now; }, true},
      {"expired, without an epoch",
       [](json& r, double now) {
         r["session"]["expiresAt"] = now;
         r.erase("installationEpoch");
       },
       false},
      {"unknown origin", [](json& r, double) { r["origin"] = "https://retired.halvo.example"; }, false},
      {"no pushes", [](json& r, double) { r["session"]["capabilities"]["push"] = false; }, false},
      {"invalid session", [](json& r, double) { r["session"]["token"] = "short"; }, false},
      {"no revision", [](json& r, double) { r.erase("revision"); }, false},
      {"lower-case UUIDs and unknown keys",
       [](json& r, double) {
         r["revision"] = Uuid::parse(r["revision"].get<std::string>())->lowerString();
         r["installationEpoch"] = "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d";
         r["future"] = 1;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json record = good;
    c.change(record, now());
    keychain->put(kItem, record.dump());
    EXPECT_EQ(store.load().has_value(), c.usable);
  }
  // The three byte strings are non-JSON text, bytes that are not UTF-8, and valid JSON that is an
  // array rather than an object.
  for (const std::string& bytes : {std::string("not json"), std::string("\xFF\xFE", 2), std::string("[]")}) {
    keychain->put(kItem, bytes);
    EXPECT_FALSE(store.load());
  }
  keychain->put(kItem, good.dump());
  // Even a good record reads as absent when the keychain read itself fails.
  keychain->failNext(Op::copyMatching, KeychainStatus::failure);
  EXPECT_FALSE(store.load());
}

}  // namespace
}  // namespace halvo
