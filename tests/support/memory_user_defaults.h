#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/user_defaults.h"

namespace halvo::test {

// User defaults in memory. Tests "relaunch" by handing the same object to a new component.
class MemoryUserDefaults final : public UserDefaults {
 public:
  std::optional<std::string> string(std::string_view key) const override {
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  void setString(std::string_view key, std::string_view value) override {
    values.insert_or_assign(std::string(key), std::string(value));
  }
  void remove(std::string_view key) override {
    if (const auto found = values.find(key); found != values.end()) values.erase(found);
  }

  std::map<std::string, std::string, std::less<>> values;
};

}  // namespace halvo::test
