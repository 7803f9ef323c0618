/*
 * Each keychain operation first records itself in the log, then returns a queued or persistent
 * injected status if one is set. Only otherwise does it work on a map keyed by schema, service,
 * account and, for the shared schema only, access group. PrintTo lets test failures show statuses
 * by name.
 */
#include "support/memory_keychain.h"

namespace halvo {

// Each enumerator prints its name; any other value falls through to its number, such as
// KeychainStatus(7).
void PrintTo(KeychainStatus status, std::ostream* out) {
  switch (status) {
    case KeychainStatus::success:
      *out << "success";
      return;
    case KeychainStatus::itemNotFound:
      *out << "itemNotFound";
      return;
    case KeychainStatus::failure:
      *out << "failure";
      return;
  }
  *out << "KeychainStatus(" << static_cast<int>(status) << ")";
}

}  // namespace halvo

namespace halvo::test {

// Queries that differ only in their access group reach the same item unless the schema is shared.
MemoryKeychain::Key MemoryKeychain::keyOf(const KeychainQuery& query) {
  // Native items have no access group, so it takes no part in matching them.
  return {query.schema, query.service, query.account,
          query.schema == KeychainSchema::shared ? query.accessGroup : std::string()};
}

// Queued answers are used up one per call and come first; an emptied queue stays in the map but is
// skipped, so the persistent status, if any, applies next.
std::optional<KeychainStatus> MemoryKeychain::injected(Operation op) {
  if (auto it = next_.find(op); it != next_.end() && !it->second.empty()) {
    const auto status = it->second.front();
    it->second.pop_front();
    return status;
  }
  if (const auto it = persistent_.find(op); it != persistent_.end()) {
    return it->second;
  }
  return std::nullopt;
}

KeychainRead MemoryKeychain::copyMatching(const KeychainQuery& query) {
  // Logged before injection, so calls answered by an injected status still show in the log.
  log_.push_back({Operation::copyMatching, query, {}});
  if (const auto status = injected(Operation::copyMatching)) {
    return {*status, {}};
  }
  if (const auto it = items_.find(keyOf(query)); it != items_.end()) {
    return {KeychainStatus::success, it->second};
  }
  return {KeychainStatus::itemNotFound, {}};
}

KeychainStatus MemoryKeychain::update(const KeychainQuery& query, std::string_view data) {
  log_.push_back({Operation::update, query, std::string(data)});
  if (const auto status = injected(Operation::update)) {
    return *status;
  }
  const auto it = items_.find(keyOf(query));
  if (it == items_.end()) {
    return KeychainStatus::itemNotFound;
  }
  it->second.assign(data);
  return KeychainStatus::success;
}

KeychainStatus MemoryKeychain::add(const KeychainQuery& query, std::string_view data) {
  log_.push_back({Operation::add, query, std::string(data)});
  if (const auto status = injected(Operation::add)) {
    return *status;
  }
  // try_emplace leaves an existing item untouched, so adding a duplicate returns failure rather
  // than overwriting it.
  const auto [it, inserted] = items_.try_emplace(keyOf(query), data);
  return inserted ? KeychainStatus::success : KeychainStatus::failure;
}

KeychainStatus MemoryKeychain::remove(const KeychainQuery& query) {
  log_.push_back({Operation::remove, query, {}});
  if (const auto status = injected(Operation::remove)) {
    return *status;
  }
  return items_.erase(keyOf(query)) > 0 ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

void MemoryKeychain::failNext(Operation op, KeychainStatus status) {
  next_[op].push_back(status);
}

void MemoryKeychain::setFailure(Operation op, std::optional<KeychainStatus> status) {
  if (status) {
    persistent_[op] = *status;
  } else {
    persistent_.erase(op);
  }
}

std::optional<std::string> MemoryKeychain::item(const KeychainQuery& query) const {
  if (const auto it = items_.find(keyOf(query)); it != items_.end()) {
    return it->second;
  }
  return std::nullopt;
}

// Unlike add, this overwrites an existing item.
void MemoryKeychain::put(const KeychainQuery& query, std::string_view data) {
  items_.insert_or_assign(keyOf(query), std::string(data));
}

}  // namespace halvo::test
