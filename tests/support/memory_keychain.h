#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/keychain.h"

namespace halvo {

// Statuses by name in test failure messages.
void PrintTo(KeychainStatus status, std::ostream* out);

}  // namespace halvo

namespace halvo::test {

// An in-memory keychain with the matching rules of the real one (schema plus every attribute of
// that schema), with injected failures per operation and a log of every call.
class MemoryKeychain final : public Keychain {
 public:
  enum class Operation { copyMatching, update, add, remove };

  struct LoggedOp {
    Operation op;
    KeychainQuery query;
    std::string data;  // the data given to update and add; empty for the others

    bool operator==(const LoggedOp&) const = default;
  };

  KeychainRead copyMatching(const KeychainQuery& query) override;
  KeychainStatus update(const KeychainQuery& query, std::string_view data) override;
  KeychainStatus add(const KeychainQuery& query, std::string_view data) override;
  KeychainStatus remove(const KeychainQuery& query) override;

  // The next call of `op` returns `status` without touching the items (queued: two calls
  // inject two answers in order). An injected success of copyMatching reads as empty data.
  void failNext(Operation op, KeychainStatus status);
  // Every call of `op` returns `status` until cleared with none; queued answers go first.
  void setFailure(Operation op, std::optional<KeychainStatus> status);

  const std::vector<LoggedOp>& log() const { return log_; }
  void clearLog() { log_.clear(); }

  // Direct access to the items, neither logged nor subject to injected failures.
  std::optional<std::string> item(const KeychainQuery& query) const;
  std::size_t itemCount() const { return items_.size(); }
  void put(const KeychainQuery& query, std::string_view data);

 private:
  using Key = std::tuple<KeychainSchema, std::string, std::string, std::string>;
  static Key keyOf(const KeychainQuery& query);
  std::optional<KeychainStatus> injected(Operation op);

  std::map<Key, std::string> items_;
  std::map<Operation, std::deque<KeychainStatus>> next_;
  std::map<Operation, KeychainStatus> persistent_;
  std::vector<LoggedOp> log_;
};

}  // namespace halvo::test
