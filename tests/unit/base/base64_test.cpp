/*
 * Checks that decodeStrictBase64 returns the decoded bytes for standard Base64 whose length is a
 * multiple of four with exact '=' padding, and returns nullopt for missing or surplus padding,
 * padding before the end, white space, line breaks, URL-safe characters and embedded NUL bytes.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvo {
namespace {

TEST(DecodeStrictBase64, ReadsStandardBase64WithPaddingAndNothingElse) {
  const struct {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"QQ==", std::string("A")},
      {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"AP8A", std::string("\x00\xFF\x00", 3)},
      {"+/+/", std::string("\xFB\xFF\xBF", 3)},
      {"QQ", std::nullopt},          // padding left out
      {"QUJ", std::nullopt},
      {"QQ=", std::nullopt},
      {"Q===", std::nullopt},        // too much padding
      {"QQ==QQ==", std::nullopt},    // padding before the end
      {"=QQQ", std::nullopt},
      {"QU=D", std::nullopt},
      {"QQ==\n", std::nullopt},      // a line break
      {"QU JD", std::nullopt},       // white space
      {" QUJD", std::nullopt},
      {"-_-_", std::nullopt},        // the URL-safe alphabet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeStrictBase64(c.text), c.bytes) << c.text;
  }
  // The explicit length of 8 keeps the four NUL bytes, so the input has a length that is a
  // multiple of four and still must be refused instead of being cut short at the first NUL.
  EXPECT_EQ(decodeStrictBase64(std::string("QUJD\0\0\0\0", 8)), std::nullopt);
}

}  // namespace
}  // namespace halvo
