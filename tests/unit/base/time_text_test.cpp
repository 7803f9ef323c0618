/*
 * Checks that localTimeText turns epoch milliseconds into a time of day only, with no date, using
 * the locale and zone that test::IcuTimeDefaults sets up for each case.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

#include "support/icu_time_defaults.h"

namespace halvo {
namespace {

// 2027-01-15 08:00:00 UTC, and 13:04:05 of the same day.
constexpr double kMorning = 1'800'000'000'000.0;
// Worked value: 5 × 3600 + 4 × 60 + 5 = 18,245 s, added as 18,245,000 ms.
constexpr double kAfternoon = kMorning + (5 * 3600 + 4 * 60 + 5) * 1000.0;

TEST(LocalTimeTextTest, ShowsTheTimeOfDayInTheUsersLocaleAndZoneWithoutADate) {
  const struct {
    const char* locale;
    const char* zone;
    double at;
    const char* text;
  } cases[] = {
      {"en_GB", "UTC", kMorning, "08:00:00"},
      {"en_GB", "UTC", kAfternoon, "13:04:05"},
      {"en_GB", "Europe/Berlin", kMorning, "09:00:00"},
      {"en_US", "UTC", kAfternoon, "1:04:05\u202FPM"},
      {"de_DE", "America/New_York", kAfternoon, "08:04:05"},
      {"en_GB", "UTC", kMorning + 999, "08:00:00"},
  };
  // In the last case, 999 ms past the hour still shows 08:00:00, so fractions of a second are
  // dropped rather than rounded.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.zone);
    const test::IcuTimeDefaults defaults(c.locale, c.zone);
    EXPECT_EQ(localTimeText(c.at), c.text);
  }
}

}  // namespace
}  // namespace halvo
