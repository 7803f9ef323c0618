/*
 * Table-driven tests for three static checks on CallerAvatar, each run on its own.
 * isAcceptablePath decides whether a relative URL names one member's avatar with a single numeric
 * version. imageBytes takes a picture's bytes from a JSON value only when the value is strict,
 * padded base64 within the limits. inspect reads format and pixel size from the headers and
 * refuses other formats, oversized or animated images, and cut or malformed files. The hand-made
 * files from avatar_bytes.h have complete structure but fake pixel data, so they test these checks
 * and no decoder; the last test feeds each prefix of a whole file to inspect.
 */
#include "app/calls/caller_avatar.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "avatar_bytes.h"
#include "support/preview_scenario.h"

namespace halvo {
namespace {

using test::animationControl;
using test::webpChunk;
using test::webpExtendedChunk;
using test::webpFile;
using test::webpLossyChunk;
using test::wholeJpeg;
using test::wholePng;

// The accepted rows show that the member segment and the query are percent-decoded before they are
// judged. The version may be fractional, in exponent form, negative or hexadecimal as long as the
// whole decoded value reads as a finite number. Whitespace anywhere in it, an empty value,
// infinities, NaN and an exponent too large to hold are refused.
TEST(CallerAvatar, AcceptsOnlyAMemberAvatarPathWithOneNumericVersion) {
  // Each row pairs a path with whether it must be accepted, so the path is the part that can
  // break, not the query alone.
  const struct {
    const char* path;
    bool accepted;
  } cases[] = {
      {"/api/halvo/members/member-1/avatar?v=3", true},
      {"/api/halvo/members/member-1/avatar?v=0", true},
      {"/api/halvo/members/ada%20byron/avatar?v=1700000000000", true},
      {"/api/halvo/members/member-1/avatar?v=1.5", true},
      {"/api/halvo/members/member-1/avatar?v=1e3", true},
      {"/api/halvo/members/member-1/avatar?v=%31", true},
      {"/api/halvo/members/member-1/avatar?%76=1", true},
      // The C library reads these in full as well.
      {"/api/halvo/members/member-1/avatar?v=-2", true},
      {"/api/halvo/members/member-1/avatar?v=0x10", true},
      // A scheme, an authority or a fragment.
      {"https://chat.example/api/halvo/members/member-1/avatar?v=3", false},
      {"//elsewhere.example/api/halvo/members/member-1/avatar?v=3", false},
      {"/api/halvo/members/member-1/avatar?v=3#top", false},
      // The path.
      {"/api/halvo/members//avatar?v=3", false},
      {"/api/halvo/members/a/b/avatar?v=3", false},
      {"/api/halvo/members/a%2Fb/avatar?v=3", false},  // the slash counts once decoded
      {"/api/halvo/members/member-1/avatar/?v=3", false},
      {"/api/halvo/members/member-1/avatars?v=3", false},
      {"/api/halvo/member/member-1/avatar?v=3", false},
      {"api/halvo/members/member-1/avatar?v=3", false},
      {"/api/halvo/members/%zz/avatar?v=3", false},
      {"/api/halvo/members/%FF/avatar?v=3", false},  // not UTF-8 once decoded
      // The query.
      {"/api/halvo/members/member-1/avatar", false},
      {"/api/halvo/members/member-1/avatar?", false},
      {"/api/halvo/members/member-1/avatar?v", false},
      {"/api/halvo/members/member-1/avatar?v=", false},
      {"/api/halvo/members/member-1/avatar?v=%20", false},
      {"/api/halvo/members/member-1/avatar?v=%201", false},
      {"/api/halvo/members/member-1/avatar?v=1%20", false},
      {"/api/halvo/members/member-1/avatar?v=abc", false},
      {"/api/halvo/members/member-1/avatar?v=1,5", false},
      {"/api/halvo/members/member-1/avatar?v=inf", false},
      {"/api/halvo/members/member-1/avatar?v=nan", false},
      {"/api/halvo/members/member-1/avatar?v=1e999", false},
      {"/api/halvo/members/member-1/avatar?w=3", false},
      {"/api/halvo/members/member-1/avatar?v=3&v=4", false},
      {"/api/halvo/members/member-1/avatar?v=3&", false},
      {"/api/halvo/members/member-1/avatar?v=3&size=64", false},
      {"/api/halvo/members/member 1/avatar?v=3", false},
  };
  // Streaming the path labels a failure with the row it came from, since all rows share one
  // expectation line.
  for (const auto& c : cases) EXPECT_EQ(CallerAvatar::isAcceptablePath(c.path), c.accepted) << c.path;
}

// Any refusal yields std::nullopt, never partial bytes. The limits are tied together:
// kMaxImageBytes raw bytes encode to exactly kMaxBase64Bytes characters, so one byte more or one
// character more lands just past a limit.
TEST(CallerAvatar, TakesThePicturesBytesOnlyFromStrictBase64WithinTheLimits) {
  const std::string png = wholePng(4, 4);
  const std::string largest(CallerAvatar::kMaxImageBytes, 'x');
  const std::string largestText = test::base64(largest);
  // If this pairing did not hold, the two rows for one byte and one character too many would no
  // longer sit on the boundary they are named for.
  ASSERT_EQ(largestText.size(), CallerAvatar::kMaxBase64Bytes);
  const struct {
    const char* name;
    // A JSON value rather than a string, so rows can also hand over a number or null, which must
    // be refused just like malformed text.
    nlohmann::json image;
    // std::nullopt means refused; the empty string is never the expected result here, since empty
    // text is refused.
    std::optional<std::string> bytes;
  } cases[] = {
      {"a picture", test::base64(png), png},
      {"the largest picture", largestText, largest},
      {"one byte", "QQ==", std::string("A")},
      {"one byte too many", test::base64(largest + "x"), std::nullopt},
      {"text one character too long", largestText + "A", std::nullopt},
      {"nothing", "", std::nullopt},
      {"a line break", test::base64(png).insert(8, "\n"), std::nullopt},
      {"a space", test::base64(png).insert(8, " "), std::nullopt},
      {"padding left out", "QQ", std::nullopt},
      {"padding in the middle", "QQ==QQ==", std::nullopt},
      {"the URL-safe alphabet", "-_-_", std::nullopt},
      {"not a string", 12, std::nullopt},
      {"null", nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CallerAvatar::imageBytes(c.image), c.bytes) << c.name;
}

// inspect yields a format and a size only for PNG, JPEG or WebP whose sides lie between 1 and
// 4,096, whose file is not over kMaxImageBytes, which holds one frame, and whose structure is
// whole. GIF and HEIC headers are refused although they name a size.
TEST(CallerAvatar, InspectsFormatSizeAndWholenessBeforeAnyDecoder) {
  const std::string png = wholePng(640, 480);
  const std::string jpeg = wholeJpeg(800, 600);
  const std::string webp = webpFile(webpLossyChunk(700, 500));
  // An ancillary chunk big enough to take the file past the byte limit.
  std::string padding;
  // The tEXt payload alone is kMaxImageBytes long, so with its chunk framing and the rest of a 64
  // × 64 PNG the file is over the byte limit while its pixel size is small.
  test::appendPngChunk(padding, "tEXt", std::string(CallerAvatar::kMaxImageBytes, 'p'));
  const struct {
    const char* name;
    std::string bytes;
    // An empty format means inspect must return nothing for these bytes.
    std::optional<ImageFormat> format;
  } cases[] = {
      {"PNG", png, ImageFormat::png},
      {"JPEG", jpeg, ImageFormat::jpeg},
      {"WebP lossy", webp, ImageFormat::webp},
      {"WebP lossless", test::webpLosslessHeader(700, 500), ImageFormat::webp},
      {"WebP extended, still", webpFile(webpExtendedChunk(0x10, 700, 500) + webpLossyChunk(700, 500)), ImageFormat::webp},
      {"PNG of 4,096 × 4,096", wholePng(4096, 4096), ImageFormat::png},
      {"PNG of 1 × 1", wholePng(1, 1), ImageFormat::png},
      {"APNG of one frame", wholePng(64, 64, animationControl(1)), ImageFormat::png},
      // Formats the avatar does not take.
      {"GIF", test::gifHeader(64, 64) + std::string(16, '\0'), std::nullopt},
      {"HEIC", test::heicHeader(64, 64), std::nullopt},
      {"unknown bytes", "not an image at all", std::nullopt},
      {"nothing", "", std::nullopt},
      // Sizes.
      {"PNG 4,097 wide", wholePng(4097, 10), std::nullopt},
      {"PNG 4,097 high", wholePng(10, 4097), std::nullopt},
      {"JPEG 4,097 wide", wholeJpeg(4097, 10), std::nullopt},
      {"WebP 4,097 high", webpFile(webpLossyChunk(10, 4097)), std::nullopt},
      {"PNG without width", wholePng(0, 10), std::nullopt},
      {"JPEG without height", wholeJpeg(10, 0), std::nullopt},
      {"262,145 bytes", wholePng(64, 64, padding), std::nullopt},
      // Animations.
      {"APNG of two frames", wholePng(64, 64, animationControl(2)), std::nullopt},
      {"WebP with the animation flag", webpFile(webpExtendedChunk(0x02, 64, 64) + webpLossyChunk(64, 64)), std::nullopt},
      {"WebP with frames",
       webpFile(webpExtendedChunk(0x00, 64, 64) + webpChunk("ANIM", std::string(6, '\0')) +
                webpChunk("ANMF", std::string(16, '\0') + webpLossyChunk(64, 64))),
       std::nullopt},
      // Cut-off and malformed files.
      {"PNG cut before IEND", png.substr(0, png.size() - 12), std::nullopt},
      {"PNG cut inside IDAT", png.substr(0, png.size() - 20), std::nullopt},
      {"JPEG cut inside the scan", jpeg.substr(0, jpeg.size() - 4), std::nullopt},
      {"JPEG without its end marker", jpeg.substr(0, jpeg.size() - 2), std::nullopt},
      {"JPEG with a second start marker", jpeg.substr(0, jpeg.size() - 2) + "\xFF\xD8", std::nullopt},
      {"WebP cut short of its RIFF size", webp.substr(0, webp.size() - 1), std::nullopt},
      {"WebP without a bitstream", webpFile(webpExtendedChunk(0x00, 64, 64)), std::nullopt},
      {"WebP whose chunk runs past the RIFF size", webpFile(webpLossyChunk(64, 64)).replace(4, 4, "\x0E\x00\x00\x00", 4),
       std::nullopt},
  };
  // Presence is compared for each row, and the format only when both sides have one, so a refused
  // row is judged on the refusal alone.
  for (const auto& c : cases) {
    const auto inspection = CallerAvatar::inspect(c.bytes);
    EXPECT_EQ(inspection.has_value(), c.format.has_value()) << c.name;
    if (inspection && c.format) {
      EXPECT_EQ(inspection->format, *c.format) << c.name;
    }
  }
  // The sizes come from the headers.
  EXPECT_EQ(CallerAvatar::inspect(jpeg)->size, (ImagePixelSize{800, 600}));
  EXPECT_EQ(CallerAvatar::inspect(webp)->size, (ImagePixelSize{700, 500}));
}

// Each file here is of an accepted kind: a one-frame APNG, a JPEG and an extended still WebP. The
// final EXPECT_TRUE therefore shows that the earlier refusals come only from the cut.
TEST(CallerAvatar, SurvivesEveryCutOfAWholeFile) {
  // Every prefix of a whole file is either refused or (for the full length only) accepted; none
  // reads past the bytes it was given.
  for (const std::string& file : {wholePng(64, 64, animationControl(1)), wholeJpeg(64, 64),
                                  webpFile(webpExtendedChunk(0x10, 64, 64) + webpLossyChunk(64, 64))}) {
    // Lengths from 0 up to size − 1 cover the empty input and each prefix that lacks at least the
    // file's last byte, so each of them must be refused.
    for (std::size_t length = 0; length < file.size(); ++length) {
      EXPECT_FALSE(CallerAvatar::inspect(file.substr(0, length))) << length;
    }
    EXPECT_TRUE(CallerAvatar::inspect(file));
  }
}

}  // namespace
}  // namespace halvo
