/*
 * Table-driven tests for the UTF-8 text helpers: grapheme counting, the White_Space check on
 * single code points and on whole strings, truncation, trimming, validation, word splitting and
 * uppercasing. One rule runs through all of them: invalid bytes are never dropped without trace.
 * Functions that return text give each bad byte back as U+FFFD, and containsWhitespace answers
 * true for text it cannot decode. A literal such as "a\xFF" "b" is split in two because a hex
 * escape would otherwise swallow the following hex digit `b`.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace halvo {
namespace {

struct LengthCase {
  const char* name;
  std::string text;
  std::size_t expected;
};

// A lone invalid byte counts as one character ("a", bad byte, "b" gives 3). A truncated multi-byte
// sequence counts once, however many bytes it has. Only CR followed by LF forms a single cluster,
// so the reversed pair counts 2.
TEST(UserPerceivedLength, CountsExtendedGraphemeClusters) {
  const LengthCase cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"flag", "🇫🇷", 1},
      {"family ZWJ sequence", "👨\u200D👩\u200D👧\u200D👦", 1},
      {"skin tone", "👍🏽", 1},
      {"keycap", "1\uFE0F\u20E3", 1},
      {"e with combining acute", "e\u0301", 1},
      {"two flags", "🇫🇷🇩🇪", 2},
      {"devanagari", "नमस्ते", 3},
      {"CRLF", "\r\n", 1},
      {"CR LF reversed", "\n\r", 2},
      {"invalid byte between letters",
       "a\xFF"
       "b",
       3},
      {"two invalid bytes", "\xFF\xFE", 2},
      {"truncated three-byte sequence", "\xE2\x82", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(userPerceivedLength(c.text), c.expected) << c.name;
  }
}

// U+200B and U+FEFF look blank but lack the property and give false. 0x110000 lies past the last
// code point and also gives false.
TEST(UnicodeWhitespace, FollowsTheWhiteSpaceProperty) {
  const struct {
    char32_t codePoint;
    bool expected;
  } cases[] = {
      {U' ', true},       {U'\t', true},
      {U'\n', true},      {U'\r', true},
      {U'\u00A0', true},  {U'\u2028', true},
      {U'\u2029', true},  {U'\u3000', true},
      {U'\u0085', true},  {U'\u200B', false},
      {U'\uFEFF', false}, {U'a', false},
      {U'\u00AD', false}, {char32_t{0x110000}, false},
  };
  for (const auto& c : cases) {
    // The unary plus promotes char32_t to an integer, so the stream prints its value in hex
    // instead of trying to print it as a character.
    EXPECT_EQ(isUnicodeWhitespace(c.codePoint), c.expected) << std::hex << "U+" << +c.codePoint;
  }
}

// Invalid UTF-8 and an encoded surrogate both report true. A caller that rejects text containing
// white space therefore also rejects text that cannot be decoded.
TEST(ContainsWhitespace, FindsAnyWhiteSpaceAndDistrustsInvalidText) {
  const struct {
    const char* name;
    std::string text;
    bool expected;
  } cases[] = {
      {"empty", "", false},
      {"plain token", "abcDEF0123-_.~", false},
      {"space in the middle", "abc def", true},
      {"line break at the end", "abc\n", true},
      {"no-break space", "abc\u00A0def", true},
      {"line separator", "abc\u2028", true},
      {"ideographic space", "\u3000abc", true},
      {"zero-width space is not white space", "abc\u200Bdef", false},
      {"invalid UTF-8", "abc\xFF", true},
      {"surrogate encoded in UTF-8", "abc\xED\xA0\x80", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containsWhitespace(c.text), c.expected) << c.name;
  }
}

// n counts user-perceived characters, not bytes: "héllo" with n = 2 keeps "hé", which is three
// bytes. Clusters are never split. Invalid bytes come back as U+FFFD even when nothing is cut, and
// each one counts as a single character toward n.
TEST(Truncated, KeepsWholeUserPerceivedCharacters) {
  const std::string family = "👨\u200D👩\u200D👧\u200D👦";
  const struct {
    const char* name;
    std::string text;
    std::size_t n;
    std::string expected;
  } cases[] = {
      {"shorter than the limit", "abc", 5, "abc"},
      {"exactly the limit", "abc", 3, "abc"},
      {"zero", "abc", 0, ""},
      {"cut after accented letter", "héllo", 2, "hé"},
      {"combining mark stays with its letter", "e\u0301x", 1, "e\u0301"},
      {"one of two flags", "🇫🇷🇩🇪", 1, "🇫🇷"},
      {"ZWJ sequence kept whole", family + "!", 1, family},
      {"CRLF kept whole", "a\r\nb", 2, "a\r\n"},
      {"invalid bytes come back replaced",
       "a\xFF"
       "b",
       5,
       "a\uFFFD"
       "b"},
      {"invalid bytes in the kept part",
       "\xFF"
       "bc",
       2,
       "\uFFFD"
       "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncated(c.text, c.n), c.expected) << c.name;
  }
}

// Only White_Space code points are removed and only at the ends, so zero-width spaces and inner
// runs stay. A bad byte between spaces comes back as U+FFFD.
TEST(TrimmingWhitespaceAndNewlines, TrimsWhiteSpaceCodePointsAtBothEnds) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"nothing to trim", "a b", "a b"},
      {"spaces and newlines", " \t\r\n a b \n", "a b"},
      {"Unicode white space", "\u00A0\u3000x\u2028\u2029", "x"},
      {"only white space", " \n\u00A0 ", ""},
      {"empty", "", ""},
      {"zero-width space is kept", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"inner white space is kept", " a\u3000\u3000b ", "a\u3000\u3000b"},
      {"invalid bytes come back replaced", " \xFF ", "\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimmingWhitespaceAndNewlines(c.text), c.expected) << c.name;
  }
}

// Overlong forms, surrogates, values above the highest code point and truncated sequences are all
// rejected. The NUL case needs the explicit length 3, because a plain literal would end at the
// NUL.
TEST(IsValidUtf8, AcceptsOnlyWellFormedSequences) {
  const struct {
    const char* name;
    std::string bytes;
    bool expected;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "abc", true},
      {"two-byte", "é", true},
      {"four-byte", "🇫🇷", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"embedded NUL", std::string("a\0b", 3), true},
      {"lone continuation byte", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated sequence", "\xE2\x82", false},
      {"invalid lead byte", "\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.bytes), c.expected) << c.name;
  }
}


// A run of white space acts as one separator, and runs at either end produce no empty words. Bytes
// are repaired before splitting, so a bad byte stays attached to its word as U+FFFD.
TEST(SplitAtWhitespace, GivesTheWordsBetweenRunsOfWhiteSpace) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"empty", "", {}},
      {"white space only", " \t\u00A0\u3000\n", {}},
      {"one word", "Ada", {"Ada"}},
      {"runs and ends", "  Ada \t Byron\u2028King ", {"Ada", "Byron", "King"}},
      {"zero-width space is not white space", "Ada\u200BByron", {"Ada\u200BByron"}},
      {"invalid UTF-8 repaired", "A\xFF B", {"A\uFFFD", "B"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitAtWhitespace(c.text), c.words) << c.name;
  }
}

// Full case mapping can lengthen the text (sharp s becomes "SS"). No locale is applied, and
// characters with no uppercase form, such as the combining accent and the regional indicators,
// pass through unchanged.
TEST(Uppercased, MapsFullUnicodeCaseWithoutLocaleRules) {
  const struct {
    std::string text;
    std::string upper;
  } cases[] = {
      {"ab", "AB"},
      {"\u00DF", "SS"},          // sharp s becomes two letters
      {"i", "I"},                 // no Turkish dotted capital
      {"\u00E9\u0301", "\u00C9\u0301"},
      {"\U0001F1EB\U0001F1F7", "\U0001F1EB\U0001F1F7"},
      {"\xFF", "\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uppercased(c.text), c.upper) << c.text;
  }
}

}  // namespace
}  // namespace halvo
