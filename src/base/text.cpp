/*
 * Text operations over UTF-8 built on ICU. Length and truncation convert the text to an ICU
 * UnicodeString and step through it with a root-locale character break iterator, whose boundaries
 * fall between user-perceived characters. The whitespace checks, trimming and splitting walk the
 * UTF-8 bytes one code point at a time with U8_NEXT. Trimming and splitting first pass their input
 * through repairedUtf8, so every byte range they cut out is valid UTF-8. Any path through
 * toUnicode throws length_error for input longer than INT32_MAX bytes.
 */
#include "base/text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvo {
namespace {

// ICU indexes strings with int32_t; anything longer cannot be measured correctly.
icu::UnicodeString toUnicode(std::string_view utf8) {
  // The size check comes before the narrowing cast, so a length above INT32_MAX cannot wrap into a
  // negative or short int32_t that would make ICU read only part of the text.
  if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("text is too long");
  }
  // fromUTF8 replaces each ill-formed sequence with U+FFFD, and that is where the other functions'
  // U+FFFD substitution comes from.
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The iterator keeps a reference to the text passed to setText, so callers must keep that
// UnicodeString alive and unchanged while they use it; both callers declare the text before the
// iterator, so it outlives the iterator. Failure throws rather than returning null.
std::unique_ptr<icu::BreakIterator> characterIterator(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !iterator)
    throw std::runtime_error("ICU character break iterator unavailable");
  iterator->setText(text);
  return iterator;
}

// Valid input is copied unchanged. Only invalid input goes through the ICU round trip that turns
// ill-formed sequences into U+FFFD.
std::string repairedUtf8(std::string_view utf8) {
  if (isValidUtf8(utf8)) return std::string(utf8);
  return toUtf8(toUnicode(utf8));
}

}  // namespace

std::size_t userPerceivedLength(std::string_view utf8) {
  const icu::UnicodeString text = toUnicode(utf8);
  const auto iterator = characterIterator(text);
  std::size_t count = 0;
  iterator->first();
  while (iterator->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

bool isUnicodeWhitespace(char32_t codePoint) {
  return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_WHITE_SPACE) != 0;
}

bool containsWhitespace(std::string_view utf8) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int64_t>(utf8.size());
  std::int64_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT sets c negative for an ill-formed sequence but still advances i past it, so the loop
    // always ends.
    if (c < 0 || isUnicodeWhitespace(static_cast<char32_t>(c))) return true;
  }
  return false;
}

std::string truncated(std::string_view utf8, std::size_t n) {
  const icu::UnicodeString text = toUnicode(utf8);
  const auto iterator = characterIterator(text);
  iterator->first();
  std::int32_t end = 0;
  // end holds the last boundary reached, in UTF-16 units. With n = 0 it stays 0 and the result is
  // empty. For "héllo" and n = 2 the boundaries 1 and 2 are taken, and the result is "hé".
  for (std::size_t taken = 0; taken < n; ++taken) {
    const std::int32_t next = iterator->next();
    if (next == icu::BreakIterator::DONE) break;
    end = next;
  }
  if (end == text.length()) return repairedUtf8(utf8);
  // Grapheme boundaries never split a surrogate pair, so the substring converts back to
  // well-formed UTF-8.
  return toUtf8(text.tempSubString(0, end));
}

std::string trimmingWhitespaceAndNewlines(std::string_view utf8) {
  const std::string text = repairedUtf8(utf8);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());

  // The kept range runs from the first code point that is not white space to the end of the
  // last one.
  std::int64_t start = length;
  std::int64_t end = 0;
  std::int64_t i = 0;
  while (i < length) {
    const std::int64_t codePointStart = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (isUnicodeWhitespace(static_cast<char32_t>(c))) continue;
    // start stays at length until the first code point that is not white space. For empty or
    // all-white text, start is length and end is 0, so the check below returns empty. For "  ab
    // \n", start is 2 and end is 4, giving "ab".
    if (start == length) start = codePointStart;
    end = i;
  }
  if (start >= end) return {};
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::vector<std::string> splitAtWhitespace(std::string_view utf8) {
  const std::string text = repairedUtf8(utf8);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::vector<std::string> pieces;
  // A value of -1 means the scan is between pieces. For " a  bc", the pieces are "a" and "bc", and
  // the runs of white space produce no empty pieces.
  std::int64_t pieceStart = -1;
  std::int64_t i = 0;
  while (i < length) {
    const std::int64_t codePointStart = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (isUnicodeWhitespace(static_cast<char32_t>(c))) {
      if (pieceStart >= 0) {
        pieces.push_back(text.substr(static_cast<std::size_t>(pieceStart),
                                     static_cast<std::size_t>(codePointStart - pieceStart)));
      }
      pieceStart = -1;
    } else if (pieceStart < 0) {
      pieceStart = codePointStart;
    }
  }
  // This emits the last piece when the text does not end in white space.
  if (pieceStart >= 0) pieces.push_back(text.substr(static_cast<std::size_t>(pieceStart)));
  return pieces;
}

std::string uppercased(std::string_view utf8) {
  icu::UnicodeString text = toUnicode(utf8);
  // The root locale applies no language-specific rules, such as the Turkish dotted I. The result
  // can be longer than the input, as when "ß" becomes "SS".
  text.toUpper(icu::Locale::getRoot());
  return toUtf8(text);
}

bool isValidUtf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int64_t>(bytes.size());
  std::int64_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(data, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// Only the bytes A to Z change. Bytes of 0x80 and above never fall in that range, so UTF-8
// multibyte sequences pass through untouched.
std::string asciiLowercased(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace halvo
