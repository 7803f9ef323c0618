#include "platform/linux/glib_logger.h"

#include <glib.h>

#include <string>
#include <utility>

namespace halvo {

namespace {

struct Level {
  GLogLevelFlags flags;
  // The syslog priority that GLib's own structured calls would add for the level.
  const char* priority;
};

Level levelOf(LogLevel level) {
  switch (level) {
    case LogLevel::info:
      return {G_LOG_LEVEL_INFO, "6"};
    case LogLevel::error:
      return {G_LOG_LEVEL_WARNING, "4"};
    case LogLevel::standard:
      break;
  }
  return {G_LOG_LEVEL_MESSAGE, "5"};
}

}  // namespace

GLibLogger::GLibLogger(std::string domain, std::string category)
    : domain_(std::move(domain)), category_(std::move(category)) {}

void GLibLogger::log(LogLevel level, std::string_view message) {
  const Level mapped = levelOf(level);
  // Some writers read the message as a C string, whatever length the field gives.
  const std::string text(message);
  const GLogField fields[] = {
      {"GLIB_DOMAIN", domain_.c_str(), -1},
      {"PRIORITY", mapped.priority, -1},
      {"HALVO_CATEGORY", category_.c_str(), -1},
      {"MESSAGE", text.c_str(), -1},
  };
  g_log_structured_array(mapped.flags, fields, G_N_ELEMENTS(fields));
}

}  // namespace halvo
