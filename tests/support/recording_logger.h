#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/logger.h"

namespace halvo::test {

// Keeps every entry, so tests can read what was written and check what never was.
class RecordingLogger final : public Logger {
 public:
  struct Entry {
    LogLevel level;
    std::string message;
    bool operator==(const Entry&) const = default;
  };

  void log(LogLevel level, std::string_view message) override { entries.push_back({level, std::string(message)}); }

  // Whether any entry contains `text`.
  bool mentions(std::string_view text) const {
    for (const auto& entry : entries) {
      if (entry.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<Entry> entries;
};

}  // namespace halvo::test
