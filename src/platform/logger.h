#pragma once

#include <string_view>

namespace halvo {

// The levels the system writes at. `error` is for failures a developer should see; it never stops
// the program.
enum class LogLevel { standard, info, error };

// The system's one logger. Callers write fixed sentences with counts, statuses, domains, codes and
// environments filled in, and never tokens, identifiers, message contents or payloads: logs end up
// in places (journals, bug reports) that are not meant to hold them.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(LogLevel level, std::string_view message) = 0;
};

}  // namespace halvo
