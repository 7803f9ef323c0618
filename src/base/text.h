#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvo {

// Text rules over UTF-8, counted in user-perceived characters (extended grapheme clusters) so that
// a flag, an emoji sequence or a letter with combining marks counts as one, as people see it.

// Invalid UTF-8 is read with each ill-formed sequence as one U+FFFD, and each of those counts.
std::size_t userPerceivedLength(std::string_view utf8);

// The Unicode White_Space property: tabs, line breaks, NBSP, U+2028, U+3000 and the like, but not
// the zero-width space U+200B.
bool isUnicodeWhitespace(char32_t codePoint);

// Invalid UTF-8 answers true, so that undecodable text is never taken as clean.
bool containsWhitespace(std::string_view utf8);

// The first n user-perceived characters, or the whole text when it is not longer. The result is
// always valid UTF-8: ill-formed sequences come back as U+FFFD.
std::string truncated(std::string_view utf8, std::size_t n);

// Folds A-Z only. Enough for host names, which reach us in their ASCII (punycode) form.
std::string asciiLowercased(std::string_view text);

// Removes White_Space code points from both ends. The result is always valid UTF-8: ill-formed
// sequences come back as U+FFFD.
std::string trimmingWhitespaceAndNewlines(std::string_view utf8);

// The pieces of a text between runs of White_Space code points, empty pieces left out. The pieces
// are always valid UTF-8: ill-formed sequences come back as U+FFFD.
std::vector<std::string> splitAtWhitespace(std::string_view utf8);

// Full Unicode upper-casing without any locale's special rules ("ß" becomes "SS"). The result is
// always valid UTF-8.
std::string uppercased(std::string_view utf8);

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

}  // namespace halvo
