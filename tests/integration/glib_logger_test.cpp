// The logger on GLib's structured logging, read back through a log writer of the test's own.

#include "platform/linux/glib_logger.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace halvo {
namespace {

// Three calls, one per level, so that the level mapping, the fixed fields and the message can each
// be checked against their own row below.
TEST(GLibLogger, WritesTheDomainTheCategoryAndTheMessageAtTheMappedLevel) {
  // The test's writer is put in place before the logger exists, so every entry the calls below
  // produce is recorded and read back in the order written.
  test::captureLogs();
  // The two constructor strings are expected back as the GLIB_DOMAIN and HALVO_CATEGORY fields of
  // each entry.
  GLibLogger logger("com.vantrel.Halvo", "Notifications");
  logger.log(LogLevel::standard, "Push alert token received for com.vantrel.Halvo (development); token omitted.");
  logger.log(LogLevel::info, "Notification authorization status: 2");
  logger.log(LogLevel::error, "Push registration failed: com.vantrel.Halvo.Push 1");

  // Each row pairs the GLib level with the syslog-style PRIORITY field GLib attaches to it:
  // message is 5, info 6, warning 4.
  const struct {
    GLogLevelFlags level;
    const char* priority;
    const char* message;
  } expected[] = {
      {G_LOG_LEVEL_MESSAGE, "5", "Push alert token received for com.vantrel.Halvo (development); token omitted."},
      {G_LOG_LEVEL_INFO, "6", "Notification authorization status: 2"},
      // The design's error level: a warning, never GLib's error level, which aborts.
      {G_LOG_LEVEL_WARNING, "4", "Push registration failed: com.vantrel.Halvo.Push 1"},
  };
  const std::vector<test::LogEntry> logged = test::capturedLogs();
  // ASSERT ends the test when the count differs, so the loop never indexes past the captured
  // entries.
  ASSERT_EQ(logged.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    // Labels any failure inside the loop with the message of the row being checked.
    SCOPED_TRACE(expected[i].message);
    const test::LogEntry& entry = logged[i];
    // The mask drops flag bits such as G_LOG_FLAG_FATAL, so only the level itself is compared.
    EXPECT_EQ(entry.level & G_LOG_LEVEL_MASK, expected[i].level);
    // at() throws when a field is absent, which fails the test instead of comparing against an
    // empty string.
    EXPECT_EQ(entry.fields.at("GLIB_DOMAIN"), "com.vantrel.Halvo");
    EXPECT_EQ(entry.fields.at("HALVO_CATEGORY"), "Notifications");
    EXPECT_EQ(entry.fields.at("PRIORITY"), expected[i].priority);
    EXPECT_EQ(entry.fields.at("MESSAGE"), expected[i].message);
  }
}

}  // namespace
}  // namespace halvo
