#pragma once

#include <string>
#include <string_view>

#include "platform/logger.h"

namespace halvo {

// The system's logger on GLib's structured logging: every entry carries the log domain, the
// category as the field HALVO_CATEGORY, and the message. The levels map as default → message,
// info → info and error → warning (never GLib's error level, which aborts the program).
class GLibLogger final : public Logger {
 public:
  GLibLogger(std::string domain, std::string category);

  void log(LogLevel level, std::string_view message) override;

 private:
  std::string domain_;
  std::string category_;
};

}  // namespace halvo
