/*
 * Tests NativeKeychain over an in-memory keychain that logs each operation and can fail one call
 * or all calls of a kind. The service name is the bundle identifier plus ".native", or a built-in
 * name when there is no identifier. Every item uses the native schema with no access group. A
 * write tries an update and adds only when the item is not found. Reads and removes turn failures
 * into absence or nothing. deviceIdentifier returns a stored identifier exactly as stored, or else
 * creates a lowercase UUID and tries to store it.
 */
#include "app/native/native_keychain.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/uuid.h"
#include "support/memory_keychain.h"

namespace halvo {
namespace {

using test::MemoryKeychain;
using Op = MemoryKeychain::Operation;

// The item deviceIdentifier reads and writes, under the account "installation".
const KeychainQuery kDeviceItem{KeychainSchema::native, "com.example.App.native", "installation", ""};

class NativeKeychainTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  NativeKeychain items{keychain, "com.example.App"};
};

TEST_F(NativeKeychainTest, ServiceIsTheBundleIdentifierOrTheBuiltInName) {
  EXPECT_EQ(items.service(), "com.example.App.native");
  EXPECT_EQ(NativeKeychain(keychain, std::nullopt).service(), "com.vantrel.Halvo.native");
  // An empty bundle identifier is used as given, so only the suffix is left; the built-in name
  // replaces only a missing one.
  EXPECT_EQ(NativeKeychain(keychain, "").service(), ".native");
}

TEST_F(NativeKeychainTest, ItemsAreNativeItemsWithoutAccessGroup) {
  ASSERT_TRUE(items.write("payload", "session"));
  const KeychainQuery expected{KeychainSchema::native, "com.example.App.native", "session", ""};
  ASSERT_FALSE(keychain->log().empty());
  for (const auto& entry : keychain->log()) EXPECT_EQ(entry.query, expected);
  EXPECT_EQ(keychain->item(expected), "payload");
}

TEST_F(NativeKeychainTest, WriteAddsThenUpdatesInPlace) {
  ASSERT_TRUE(items.write("first", "session"));
  ASSERT_TRUE(items.write(std::string("se\0cond", 7), "session"));
  EXPECT_EQ(keychain->itemCount(), 1u);
  EXPECT_EQ(items.read("session"), std::string("se\0cond", 7));

  std::vector<Op> ops;
  for (const auto& entry : keychain->log()) ops.push_back(entry.op);
  // The first write's update finds nothing and adds; the second updates in place; the read is the
  // final copyMatching, and the embedded NUL survives.
  EXPECT_EQ(ops, (std::vector<Op>{Op::update, Op::add, Op::update, Op::copyMatching}));
}

TEST_F(NativeKeychainTest, WriteReportsFailures) {
  keychain->failNext(Op::update, KeychainStatus::failure);
  EXPECT_FALSE(items.write("x", "session"));
  EXPECT_EQ(keychain->itemCount(), 0u);  // no add after a failure other than not-found

  keychain->failNext(Op::add, KeychainStatus::failure);
  // A failing add after a not-found update also reports failure.
  EXPECT_FALSE(items.write("x", "session"));
}

TEST_F(NativeKeychainTest, ReadFailureAndMissingItemAreAbsent) {
  EXPECT_EQ(items.read("session"), std::nullopt);
  items.write("x", "session");
  keychain->failNext(Op::copyMatching, KeychainStatus::failure);
  EXPECT_EQ(items.read("session"), std::nullopt);
  // failNext fails only one call, so the following read returns the item.
  EXPECT_EQ(items.read("session"), "x");
}

TEST_F(NativeKeychainTest, RemoveIgnoresMissingItemsAndFailures) {
  items.remove("session");
  items.write("x", "session");
  keychain->failNext(Op::remove, KeychainStatus::failure);
  // A failed remove is not reported; the item stays until the next remove succeeds.
  items.remove("session");
  EXPECT_EQ(keychain->itemCount(), 1u);
  items.remove("session");
  EXPECT_EQ(keychain->itemCount(), 0u);
}

TEST_F(NativeKeychainTest, StoredDeviceIdentifierIsReturnedExactlyAsStored) {
  for (const std::string stored : {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"}) {
    keychain->put(kDeviceItem, stored);
    keychain->clearLog();
    EXPECT_EQ(items.deviceIdentifier(), stored);
    // A parsable identifier is returned in its own case, upper or lower, and only read.
    EXPECT_EQ(keychain->log().size(), 1u);  // read only, nothing written
  }
}

TEST_F(NativeKeychainTest, DeviceIdentifierIsCreatedInLowerCaseWhenMissingOrUnusable) {
  const std::optional<std::string> stored[] = {
      std::nullopt,                              // no item yet
      "",                                        // empty
      "not-a-uuid",                              // plain text
      "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}",  // braces
      "0F1E2D3C4B5A49788695A4B3C2D1E0F9",        // no hyphens
      " 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",   // surrounding space
      std::string("\xFF\xFE\0\x01", 4),          // not UTF-8
  };
  for (const auto& value : stored) {
    SCOPED_TRACE(value.value_or("<missing>"));
    keychain->remove(kDeviceItem);
    if (value) keychain->put(kDeviceItem, *value);
    const auto identifier = items.deviceIdentifier();
    // Each unusable value is replaced by a new lowercase UUID that is stored and returned again on
    // the next call.
    ASSERT_TRUE(Uuid::parse(identifier)) << identifier;
    EXPECT_EQ(identifier, Uuid::parse(identifier)->lowerString());
    EXPECT_EQ(keychain->item(kDeviceItem), identifier);
    EXPECT_EQ(items.deviceIdentifier(), identifier);  // stable from then on
  }
}

TEST_F(NativeKeychainTest, DeviceIdentifierSurvivesAFailedWrite) {
  keychain->setFailure(Op::update, KeychainStatus::failure);
  const auto first = items.deviceIdentifier();
  const auto second = items.deviceIdentifier();
  EXPECT_TRUE(Uuid::parse(first));
  EXPECT_NE(first, second);  // nothing was stored, so each call makes a new one
  EXPECT_EQ(keychain->itemCount(), 0u);
}

}  // namespace
}  // namespace halvo
