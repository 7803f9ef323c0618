#include "base/time_text.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <clocale>
#include <memory>
#include <string_view>

namespace halvo {

namespace {

// The locale of the C library's time category, when the program has chosen one; the "C" and
// "POSIX" locales say nothing about the user's habits and leave ICU's default in charge.
icu::Locale timeLocale() {
  const char* name = std::setlocale(LC_TIME, nullptr);
  if (name == nullptr) return icu::Locale::getDefault();
  const std::string_view chosen(name);
  if (chosen.empty() || chosen == "C" || chosen == "POSIX" || chosen.starts_with("C.")) {
    return icu::Locale::getDefault();
  }
  // ICU reads POSIX names ("de_DE.UTF-8@euro") and drops the code set.
  icu::Locale locale = icu::Locale::createCanonical(name);
  return locale.isBogus() ? icu::Locale::getDefault() : locale;
}

}  // namespace

std::string localTimeText(double millisecondsSince1970) {
  const std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium, timeLocale()));
  if (!format) return {};
  icu::UnicodeString text;
  format->format(static_cast<UDate>(millisecondsSince1970), text);
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

}  // namespace halvo
