/*
 * Table tests for NativeOpenTarget: isValid accepts exactly the lower-case kinds message, call and
 * event, with no trimming, and an identifier of 1 to 2048 bytes whatever its content, counted in
 * UTF-8 bytes rather than characters. The JSON test shows a round trip through sorted keys with
 * the slash escaped, extra members ignored, and DecodingError for a missing or non-string
 * identifier.
 */
#include "shared/native_open_target.h"

#include <gtest/gtest.h>

#include <string>

#include "base/decoding_error.h"
#include "base/json.h"

namespace halvo {
namespace {

// Builds count copies of piece, so a two-byte piece such as é gives 2 × count bytes but only count
// characters.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(NativeOpenTargetValidity, KnowsThreeKindsAndBoundsTheIdentifierInBytes) {
  const struct {
    std::string kind;
    std::string id;
    bool valid;
  } cases[] = {
      {"message", "m-1", true},
      {"call", "c-1", true},
      {"event", "e-1", true},
      {"Message", "m-1", false},
      {"CALL", "c-1", false},
      {"conversation", "m-1", false},
      {"message ", "m-1", false},
      {"", "m-1", false},
      {"message", "", false},
      {"message", std::string(2048, 'a'), true},
      {"message", std::string(2049, 'a'), false},
      {"message", repeated("é", 1024), true},   // 2048 bytes
      {"message", repeated("é", 1025), false},  // 2050 bytes, 1025 characters
      {"call", "\"</script>\u2028\\ /../?#", true},
      {"event", " ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NativeOpenTarget::isValid(c.kind, c.id), c.valid)
        << c.kind << " / " << c.id.size() << " bytes";
  }
}

TEST(NativeOpenTargetJson, RoundTripsAndNeedsBothStrings) {
  const NativeOpenTarget target{"call", "room/1"};
  EXPECT_EQ(serializePlain(target.toJson()), R"({"id":"room\/1","kind":"call"})");
  EXPECT_EQ(NativeOpenTarget::fromJson(parseJson(R"({"kind":"call","id":"room/1","x":0})")),
            target);
  EXPECT_THROW(NativeOpenTarget::fromJson(parseJson(R"({"kind":"call"})")), DecodingError);
  EXPECT_THROW(NativeOpenTarget::fromJson(parseJson(R"({"kind":"call","id":1})")), DecodingError);
}

}  // namespace
}  // namespace halvo
