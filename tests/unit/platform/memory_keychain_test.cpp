/*
 * Checks the in-memory keychain that other tests use against the statuses a real keychain gives.
 * add, update, copyMatching and remove report itemNotFound or failure according to whether the
 * item is there. A lookup matches on the schema and each of its attributes. Injected failures fire
 * once or until they are cleared, and each call except put is logged in order with its data. The
 * two queries share service and account and differ in schema and access group, so one keychain
 * holds both at once.
 */
#include "support/memory_keychain.h"

#include <gtest/gtest.h>

#include <string>

namespace halvo {
namespace {

using test::MemoryKeychain;
using Op = MemoryKeychain::Operation;

const KeychainQuery shared{KeychainSchema::shared, "com.example.renewal", "state", "com.example.shared"};
const KeychainQuery native{KeychainSchema::native, "com.example.renewal", "state", ""};

TEST(MemoryKeychain, FollowsTheKeychainStatuses) {
  MemoryKeychain keychain;
  // The explicit length keeps all three bytes, including the zero, so the round trip shows the
  // data is kept as raw bytes and not as a C string.
  const std::string binary("\0\xFF\x01", 3);

  EXPECT_EQ(keychain.copyMatching(shared).status, KeychainStatus::itemNotFound);
  EXPECT_EQ(keychain.update(shared, "x"), KeychainStatus::itemNotFound);
  EXPECT_EQ(keychain.remove(shared), KeychainStatus::itemNotFound);

  EXPECT_EQ(keychain.add(shared, binary), KeychainStatus::success);
  // A second add of an item that already exists is a plain failure, not itemNotFound, and the
  // stored binary stays as it was, as the next read shows.
  EXPECT_EQ(keychain.add(shared, "again"), KeychainStatus::failure);
  const auto read = keychain.copyMatching(shared);
  EXPECT_EQ(read.status, KeychainStatus::success);
  EXPECT_EQ(read.data, binary);

  EXPECT_EQ(keychain.update(shared, "new"), KeychainStatus::success);
  EXPECT_EQ(keychain.item(shared), "new");
  // update replaces the data in place, so the store still holds exactly one item.
  EXPECT_EQ(keychain.itemCount(), 1u);

  EXPECT_EQ(keychain.remove(shared), KeychainStatus::success);
  EXPECT_EQ(keychain.itemCount(), 0u);
}

TEST(MemoryKeychain, MatchesTheSchemaAndEveryAttributeOfIt) {
  MemoryKeychain keychain;
  // put stores an item directly and, as the logging test shows, is not logged.
  keychain.put(shared, "shared");
  keychain.put(native, "native");

  EXPECT_EQ(keychain.itemCount(), 2u);
  EXPECT_EQ(keychain.copyMatching(shared).data, "shared");
  EXPECT_EQ(keychain.copyMatching(native).data, "native");

  // A change to either the access group or the account makes a shared query miss, so both
  // attributes take part in the match.
  auto otherGroup = shared;
  otherGroup.accessGroup = "com.example.other";
  EXPECT_EQ(keychain.copyMatching(otherGroup).status, KeychainStatus::itemNotFound);
  auto otherAccount = shared;
  otherAccount.account = "exchange";
  EXPECT_EQ(keychain.copyMatching(otherAccount).status, KeychainStatus::itemNotFound);

  // Native items have no access group: whatever a query carries there is not an attribute.
  auto nativeWithGroup = native;
  nativeWithGroup.accessGroup = "ignored";
  EXPECT_EQ(keychain.copyMatching(nativeWithGroup).data, "native");
}

TEST(MemoryKeychain, InjectsFailuresOnceOrUntilCleared) {
  MemoryKeychain keychain;
  keychain.put(shared, "data");

  // Failures queued for one operation are used one per call, in the order they were queued. A
  // failed update leaves the stored data unchanged.
  keychain.failNext(Op::update, KeychainStatus::failure);
  keychain.failNext(Op::update, KeychainStatus::itemNotFound);
  EXPECT_EQ(keychain.update(shared, "a"), KeychainStatus::failure);
  EXPECT_EQ(keychain.update(shared, "b"), KeychainStatus::itemNotFound);
  EXPECT_EQ(keychain.item(shared), "data");
  EXPECT_EQ(keychain.update(shared, "c"), KeychainStatus::success);

  // setFailure holds until it is reset with nullopt, so two reads in a row both fail, and a failed
  // read carries empty data.
  keychain.setFailure(Op::copyMatching, KeychainStatus::failure);
  EXPECT_EQ(keychain.copyMatching(shared).status, KeychainStatus::failure);
  EXPECT_EQ(keychain.copyMatching(shared).data, "");
  keychain.setFailure(Op::copyMatching, std::nullopt);
  EXPECT_EQ(keychain.copyMatching(shared).data, "c");
  // Only the named operation was affected.
  EXPECT_EQ(keychain.remove(shared), KeychainStatus::success);
}

TEST(MemoryKeychain, LogsEveryCallWithItsData) {
  MemoryKeychain keychain;
  // The refused add is still logged with its data, so the log records calls as they were made,
  // whatever their outcome.
  keychain.failNext(Op::add, KeychainStatus::failure);
  keychain.add(shared, "refused");
  keychain.update(native, "u");
  keychain.copyMatching(shared);
  keychain.remove(native);
  keychain.put(shared, "not logged");

  // copyMatching and remove carry no data, so their entries hold an empty string.
  const std::vector<MemoryKeychain::LoggedOp> expected{
      {Op::add, shared, "refused"},
      {Op::update, native, "u"},
      {Op::copyMatching, shared, ""},
      {Op::remove, native, ""},
  };
  EXPECT_EQ(keychain.log(), expected);
}

}  // namespace
}  // namespace halvo
