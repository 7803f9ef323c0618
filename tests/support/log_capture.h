#pragma once

// Every GLib log entry of the test process, taken by a log writer of the test's own, so tests can
// read what was logged and check what never was. Needs GLib, so only integration and GUI tests
// include it.

#include <glib.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::test {

struct LogEntry {
  GLogLevelFlags level;
  std::map<std::string, std::string> fields;
};

// What the writer took. GLib's own threads (the settings backend's, for one) log too, at any
// time and even while the process exits, so the store is locked and never destroyed.
struct LogStore {
  std::mutex mutex;
  std::vector<LogEntry> entries;
};

inline LogStore& logStore() {
  static auto* store = new LogStore();
  return *store;
}

// What was logged since `captureLogs`, in order.
inline std::vector<LogEntry> capturedLogs() {
  LogStore& store = logStore();
  const std::lock_guard lock(store.mutex);
  return store.entries;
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
          LogStore& store = logStore();
          const std::lock_guard lock(store.mutex);
          store.entries.push_back(std::move(entry));
          return G_LOG_WRITER_HANDLED;
        },
        nullptr, nullptr);
    return true;
  }();
  (void)installed;
  LogStore& store = logStore();
  const std::lock_guard lock(store.mutex);
  store.entries.clear();
}

// The entries whose fields hold `text` anywhere.
inline std::vector<std::string> logsMentioning(std::string_view text) {
  std::vector<std::string> found;
  const std::vector<LogEntry> entries = capturedLogs();
  for (const LogEntry& entry : entries) {
    for (const auto& [key, value] : entry.fields) {
      if (value.find(text) != std::string::npos) found.push_back(key + "=" + value);
    }
  }
  return found;
}

// The messages logged at the critical level since `captureLogs`: failed checks of GLib or GTK,
// such as a call on a widget that has been destroyed.
inline std::vector<std::string> criticalLogs() {
  std::vector<std::string> found;
  for (const LogEntry& entry : capturedLogs()) {
    if ((entry.level & G_LOG_LEVEL_CRITICAL) == 0) continue;
    const auto message = entry.fields.find("MESSAGE");
    found.push_back(message != entry.fields.end() ? message->second : std::string());
  }
  return found;
}

}  // namespace halvo::test
