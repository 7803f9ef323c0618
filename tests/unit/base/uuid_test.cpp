/*
 * Checks the Uuid value type from the outside. Parsing accepts only the 36-character hyphenated
 * form, in either letter case, and both string forms come back normalised. A default Uuid is nil,
 * and comparison and hashing go by the bytes. random() yields version-4 values with the standard
 * variant that survive a round trip through text.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <unordered_set>

#include "base/uuid.h"

namespace halvo {
namespace {

// The third string mixes cases within single groups, so case must be folded digit by digit, not
// chosen per string.
TEST(Uuid, ParsesEitherCaseAndFormatsBoth) {
  const struct {
    std::string_view text;
  } cases[] = {
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
      {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"},
      {"e621E1F8-c36C-495a-93Fc-0C247a3E6e5F"},
  };
  for (const auto& c : cases) {
    const auto uuid = Uuid::parse(c.text);
    ASSERT_TRUE(uuid) << c.text;
    EXPECT_EQ(uuid->upperString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F") << c.text;
    EXPECT_EQ(uuid->lowerString(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f") << c.text;
  }
}

// Each string differs from a valid one in a single way: its length, braces, a surrounding space,
// missing hyphens, a non-hex digit, a wrong separator, or a hyphen out of place.
TEST(Uuid, RefusesEverythingButTheHyphenatedForm) {
  const std::string_view cases[] = {
      "",
      "E621E1F8-C36C-495A-93FC-0C247A3E6E5",    // 35 characters
      "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",  // 37 characters
      "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
      " E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
      "E621E1F8-C36C-495A-93FC-0C247A3E6E5F ",
      "E621E1F8C36C495A93FC0C247A3E6E5F",
      "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
      "E621E1F8-C36C-495A-93FC+0C247A3E6E5F",
      "E621E1F-8C36C-495A-93FC-0C247A3E6E5F",  // hyphen one place early
      "E621E1F8-C36C-495A-93FC-0C247A3E6E-F",  // hyphen in place of a digit
  };
  for (const auto text : cases) {
    EXPECT_FALSE(Uuid::parse(text)) << '"' << text << '"';
  }
}

TEST(Uuid, DefaultIsNil) {
  EXPECT_EQ(Uuid().lowerString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(Uuid(), Uuid::parse("00000000-0000-0000-0000-000000000000"));
}

TEST(Uuid, EqualityOrderAndHashFollowTheBytesNotTheCase) {
  const auto upper = Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  const auto lower = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(*upper, *lower);
  EXPECT_EQ(std::hash<Uuid>()(*upper), std::hash<Uuid>()(*lower));

  // These values differ only in which byte is set, so the order checks show comparison runs over
  // the bytes, most significant first. ...00ff sorts before ...0100 because its second-to-last
  // byte is 00 against 01, and 01000000-... beats both on its first byte.
  const auto first = Uuid::parse("00000000-0000-0000-0000-0000000000ff");
  const auto second = Uuid::parse("00000000-0000-0000-0000-000000000100");
  const auto high = Uuid::parse("01000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(first && second && high);
  EXPECT_LT(*first, *second);
  EXPECT_LT(*second, *high);
  EXPECT_NE(*first, *second);

  // upper and lower are one value, so the set keeps two elements.
  std::unordered_set<Uuid> set{*upper, *lower, *first};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Uuid, RandomIsVersionFourWithTheStandardVariant) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid uuid = Uuid::random();
    const std::string text = uuid.lowerString();
    // In the text form, index 14 is the first digit of the third group and index 19 the first
    // digit of the fourth. For the standard variant the latter can only be 8, 9, a or b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    EXPECT_EQ(Uuid::parse(uuid.upperString()), uuid);
    seen.insert(uuid);
  }
  // Sixty-four distinct values show random() does not repeat within the loop.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace halvo
