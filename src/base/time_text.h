#pragma once

#include <string>

namespace halvo {

// The time of day of a moment (milliseconds since 1970) as the user reads times: the locale's
// standard time style (hours, minutes and seconds), without a date, in the local time zone.
// The locale is the one the program's time formats follow (LC_TIME once the program has set its
// locale), else ICU's default; the time zone is ICU's default (TZ, else the system's zone).
std::string localTimeText(double millisecondsSince1970);

}  // namespace halvo
