#pragma once

#include <string>
#include <string_view>

namespace halvo {

// The two kinds of stored secret items. Shared items are the ones both programs use through
// their access group; native items belong to the application alone. Each kind has its own
// schema, so a lookup of one kind never finds an item of the other.
enum class KeychainSchema { shared, native };

// Fixed names of the two schemas: items stored under them must stay readable by every later
// version of both programs.
inline constexpr std::string_view sharedItemSchemaName = "com.vantrel.Halvo.SharedItem";
inline constexpr std::string_view nativeItemSchemaName = "com.vantrel.Halvo.NativeItem";

constexpr std::string_view keychainSchemaName(KeychainSchema schema) {
  return schema == KeychainSchema::shared ? sharedItemSchemaName : nativeItemSchemaName;
}

// Names one item. Every operation matches the schema and all of its attributes: service and
// account, and for shared items the access group too (native items have no access group, and
// `accessGroup` is ignored for them).
struct KeychainQuery {
  KeychainSchema schema = KeychainSchema::native;
  std::string service;
  std::string account;
  std::string accessGroup;

  bool operator==(const KeychainQuery&) const = default;
};

// The outcomes the system distinguishes: found, no such item, and every other failure (a locked
// or missing keyring, no secret service, an item that exists already when adding).
enum class KeychainStatus { success, itemNotFound, failure };

struct KeychainRead {
  KeychainStatus status = KeychainStatus::failure;
  // The stored bytes, exactly as written (any bytes, NUL included); set only with `success`.
  std::string data;
};

// Generic secret items of the user. Implementations never prompt the user: an operation that
// would need a prompt (an unlock, a new keyring) fails instead.
class Keychain {
 public:
  virtual ~Keychain() = default;

  // The data of the matching item: success with the data, itemNotFound, or failure.
  virtual KeychainRead copyMatching(const KeychainQuery& query) = 0;

  // Replaces the data of the matching item; itemNotFound when there is none.
  virtual KeychainStatus update(const KeychainQuery& query, std::string_view data) = 0;

  // Creates the item; failure when a matching item exists already.
  virtual KeychainStatus add(const KeychainQuery& query, std::string_view data) = 0;

  // Deletes the matching item; itemNotFound when there is none.
  virtual KeychainStatus remove(const KeychainQuery& query) = 0;
};

}  // namespace halvo
