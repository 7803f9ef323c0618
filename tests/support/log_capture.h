#pragma once

// Every GLib log entry of the test process, taken by a log writer of the test's own, so tests can
// read what was logged and check what never was. Needs GLib, so only integration and GUI tests
// include it.

#include <glib.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::test {

struct LogEntry {
  GLogLevelFlags level;
  std::map<std::string, std::string> fields;
};

inline std::vector<LogEntry>& capturedLogs() {
  static std::vector<LogEntry> entries;
  return entries;
}

// Installs the writer (GLib takes one per process, so it stays) and forgets what it took so far.
inline void captureLogs() {
  static const bool installed = [] {
    g_log_set_writer_func(
        [](GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
          LogEntry entry{level, {}};
          for (gsize i = 0; i < count; ++i) {
            const auto* value = static_cast<const char*>(fields[i].value);
            entry.fields[fields[i].key] = fields[i].length < 0
                                              ? std::string(value)
                                              : std::string(value, static_cast<std::size_t>(fields[i].length));
          }
          capturedLogs().push_back(std::move(entry));
          return G_LOG_WRITER_HANDLED;
        },
        nullptr, nullptr);
    return true;
  }();
  (void)installed;
  capturedLogs().clear();
}

// The entries whose fields hold `text` anywhere.
inline std::vector<std::string> logsMentioning(std::string_view text) {
  std::vector<std::string> found;
  for (const LogEntry& entry : capturedLogs()) {
    for (const auto& [key, value] : entry.fields) {
      if (value.find(text) != std::string::npos) found.push_back(key + "=" + value);
    }
  }
  return found;
}

}  // namespace halvo::test
