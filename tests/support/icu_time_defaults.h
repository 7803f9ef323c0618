#pragma once

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <memory>

namespace halvo::test {

// Makes ICU format times for one locale and time zone while it lives, and puts back what was
// there before, so that tests can spell out the texts the user would read.
class IcuTimeDefaults {
 public:
  IcuTimeDefaults(const char* locale, const char* zone)
      : locale_(icu::Locale::getDefault()), zone_(icu::TimeZone::createDefault()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(locale), status);
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(zone));
  }
  ~IcuTimeDefaults() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(locale_, status);
    icu::TimeZone::adoptDefault(zone_.release());
  }
  IcuTimeDefaults(const IcuTimeDefaults&) = delete;
  IcuTimeDefaults& operator=(const IcuTimeDefaults&) = delete;

 private:
  icu::Locale locale_;
  std::unique_ptr<icu::TimeZone> zone_;
};

}  // namespace halvo::test
