/*
 * Checks recognizeImageFormat and readImagePixelSize against synthetic headers made by the
 * builders in image_header_builders.h. A format is accepted only by its own leading bytes. A pixel
 * size comes back only from a complete, well-formed header: every shorter prefix and every broken
 * field gives nullopt. Size tests first assert that the bytes are recognised as the format they
 * then pass to the reader. For HEIF the result bounds every image, grid and overlay canvases
 * included, with width and height taken separately; for GIF the logical screen counts only when
 * every frame up to the trailer lies within it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shared/image_sniffer.h"
#include "image_header_builders.h"

namespace halvo {
namespace {

using test::gifFile;
using test::gifHeader;
using test::gridData;
using test::heifDerived;
using test::ItemData;
using test::overlayData;
using test::heicHeader;
using test::heifHeader;
using test::jpegHeader;
using test::pngHeader;
using test::webpExtendedHeader;
using test::webpLosslessHeader;
using test::webpLossyHeader;

TEST(ImageSniffer, RecognisesTheAcceptedFormatsByTheirOwnBytes) {
  // The ftyp row declares a box size of 0x0c, 12 bytes: 4 for the size, 4 for the type and 4 for
  // the major brand, leaving no room for the 4-byte minor version even though 16 bytes follow, so
  // the box must be judged by its own size and not by the buffer.
  const struct {
    const char* name;
    std::string bytes;
    std::optional<ImageFormat> format;
  } cases[] = {
      {"JPEG", jpegHeader(10, 10), ImageFormat::jpeg},
      {"PNG", pngHeader(10, 10), ImageFormat::png},
      {"GIF 89a", gifHeader(10, 10), ImageFormat::gif},
      {"GIF 87a", gifHeader(10, 10, "GIF87a"), ImageFormat::gif},
      {"WebP lossy", webpLossyHeader(10, 10), ImageFormat::webp},
      {"WebP lossless", webpLosslessHeader(10, 10), ImageFormat::webp},
      {"WebP extended", webpExtendedHeader(10, 10), ImageFormat::webp},
      {"HEIC brand heic", heifHeader("heic", {{10, 10}}), ImageFormat::heic},
      {"HEIC brand heix", heifHeader("heix", {{10, 10}}), ImageFormat::heic},
      {"HEIC brand heim (multi-view)", heifHeader("heim", {{10, 10}}), ImageFormat::heic},
      {"HEIC brand heis (scalable)", heifHeader("heis", {{10, 10}}), ImageFormat::heic},
      {"HEIF brand mif1", heifHeader("mif1", {{10, 10}}), ImageFormat::heif},
      // The same container with brands of other formats, or of image sequences.
      {"AVIF", heifHeader("avif", {{10, 10}}), std::nullopt},
      {"HEIF sequence", heifHeader("msf1", {{10, 10}}), std::nullopt},
      {"HEVC sequence", heifHeader("hevc", {{10, 10}}), std::nullopt},
      {"MP4 video", heifHeader("isom", {{10, 10}}), std::nullopt},
      {"ftyp box shorter than its fixed fields", std::string("\0\0\0\x0c" "ftypheic\0\0\0\0", 16),
       std::nullopt},
      // Formats a decoder library would gladly read, refused whatever is declared.
      {"TIFF little-endian", std::string("II*\0\x08\0\0\0", 8), std::nullopt},
      {"TIFF big-endian", std::string("MM\0*\0\0\0\x08", 8), std::nullopt},
      {"BMP", std::string("BM\x36\0\0\0\0\0\0\0\x36\0\0\0", 14), std::nullopt},
      {"SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>", std::nullopt},
      {"SVG with XML declaration", "<?xml version=\"1.0\"?><svg/>", std::nullopt},
      {"other RIFF", std::string("RIFF\x04\0\0\0WAVE", 12), std::nullopt},
      {"GIF of an unknown version", gifHeader(10, 10, "GIF88a"), std::nullopt},
      {"PNG signature cut short", pngHeader(10, 10).substr(0, 7), std::nullopt},
      {"JPEG start of image alone", std::string("\xFF\xD8", 2), std::nullopt},
      {"empty", "", std::nullopt},
  };
  // The case name is streamed into each failure, so a mismatch names its row.
  for (const auto& c : cases) {
    EXPECT_EQ(recognizeImageFormat(c.bytes), c.format) << c.name;
  }
}

// Sizes sit at the edges of each format's fields: 65535 fills JPEG's 16-bit sides, 70000 needs
// PNG's 32-bit width, and the three WebP rows use the widest value each of its headers can carry
// (16383, 16384 and 1 << 24). A header of N bytes is also read at every length from 0 to N - 1, so
// the reader never guesses from partial data.
TEST(ImageSniffer, ReadsThePixelSizeFromEachHeaderAndNothingFromAnyShorterPrefix) {
  const struct {
    const char* name;
    std::string bytes;
    ImageFormat format;
    ImagePixelSize size;
  } cases[] = {
      {"JPEG baseline", jpegHeader(640, 480), ImageFormat::jpeg, {640, 480}},
      {"JPEG progressive", jpegHeader(480, 640, 0xC2), ImageFormat::jpeg, {480, 640}},
      {"JPEG at 16-bit bounds", jpegHeader(65535, 1), ImageFormat::jpeg, {65535, 1}},
      {"PNG", pngHeader(20000, 2000), ImageFormat::png, {20000, 2000}},
      {"PNG beyond 16 bits", pngHeader(70000, 3), ImageFormat::png, {70000, 3}},
      {"GIF", gifHeader(300, 200), ImageFormat::gif, {300, 200}},
      {"WebP lossy", webpLossyHeader(16383, 2), ImageFormat::webp, {16383, 2}},
      {"WebP lossless", webpLosslessHeader(16384, 1), ImageFormat::webp, {16384, 1}},
      {"WebP extended", webpExtendedHeader(1 << 24, 7), ImageFormat::webp, {1 << 24, 7}},
      {"HEIC", heicHeader(4032, 3024), ImageFormat::heic, {4032, 3024}},
      {"HEIF", heifHeader("mif1", {{512, 256}}), ImageFormat::heif, {512, 256}},
  };
  for (const auto& c : cases) {
    // ASSERT rather than EXPECT: a wrongly recognised case would feed a mismatched format to the
    // size reader, and the truncation loop would only add noise.
    ASSERT_EQ(recognizeImageFormat(c.bytes), c.format) << c.name;
    EXPECT_EQ(readImagePixelSize(c.bytes, c.format), c.size) << c.name;
    // Length 0 is the empty string; the full length is left out because it was read just above.
    for (std::size_t length = 0; length < c.bytes.size(); ++length) {
      EXPECT_EQ(readImagePixelSize(c.bytes.substr(0, length), c.format), std::nullopt)
          << c.name << " cut to " << length << " bytes";
    }
  }
}

// Each case starts from a valid header and breaks one field; the reader must then give nullopt,
// not a size taken from the rest of the bytes.
TEST(ImageSniffer, RefusesMalformedHeaders) {
  std::string pngWithOtherFirstChunk = pngHeader(10, 10);
  // Offset 12 follows the 8-byte signature and the first chunk's 4-byte length, so it is the chunk
  // type, which must read IHDR.
  pngWithOtherFirstChunk.replace(12, 4, "gAMA");
  std::string pngWithLongHeaderChunk = pngHeader(10, 10);
  // Byte 11 is the low byte of the first chunk's big-endian length, which becomes 14.
  pngWithLongHeaderChunk[11] = 14;
  std::string lossyWithoutStartCode = webpLossyHeader(10, 10);
  // After the 12-byte RIFF header and the 8-byte chunk header, bytes 20 to 22 are the VP8 frame
  // tag and byte 23 opens the start code; zeroing it breaks the code.
  lossyWithoutStartCode[23] = 0;
  std::string lossyInterFrame = webpLossyHeader(10, 10);
  // 0x51 has its lowest bit set, which marks the frame as not a key frame, and only key frames
  // carry the dimensions.
  lossyInterFrame[20] = 0x51;
  std::string losslessWithoutSignature = webpLosslessHeader(10, 10);
  // Byte 20 is the first byte of the VP8L payload, where the lossless signature byte sits.
  losslessWithoutSignature[20] = 0;
  std::string webpOtherChunk = webpLossyHeader(10, 10);
  // Offset 12 holds the first chunk's type, so the file now opens with an alpha chunk instead of
  // image data.
  webpOtherChunk.replace(12, 4, "ALPH");
  // A scan (0xDA) before any frame header: the size would have to come from elsewhere.
  const std::string jpegScanFirst = std::string("\xFF\xD8\xFF\xDA\x00\x08", 6) + std::string(6, '\0') +
                                    jpegHeader(10, 10).substr(2);
  // The byte after the start-of-image is 0x00 where the 0xFF that prefixes every segment marker
  // must be.
  const std::string jpegWithoutMarker = std::string("\xFF\xD8\x00\xC0", 4) + jpegHeader(10, 10).substr(2);
  // JPEG segment lengths count their own two bytes, so 0 is below the smallest legal length and
  // would leave a reader unable to move past the segment.
  const std::string jpegZeroLength = std::string("\xFF\xD8\xFF\xE1\x00\x00", 6) + jpegHeader(10, 10).substr(2);
  std::string heifBoxPastEnd = heicHeader(10, 10);
  heifBoxPastEnd[heifBoxPastEnd.size() - 32] = 0x7F;  // the extent box claims far more bytes
  // An empty image list leaves no extent box to read a size from.
  const std::string heifWithoutExtent = heifHeader("heic", {});

  const struct {
    const char* name;
    std::string bytes;
    ImageFormat format;
  } cases[] = {
      {"PNG whose first chunk is not IHDR", pngWithOtherFirstChunk, ImageFormat::png},
      {"PNG header chunk of the wrong length", pngWithLongHeaderChunk, ImageFormat::png},
      {"WebP lossy without start code", lossyWithoutStartCode, ImageFormat::webp},
      {"WebP lossy inter frame", lossyInterFrame, ImageFormat::webp},
      {"WebP lossless without signature", losslessWithoutSignature, ImageFormat::webp},
      {"WebP of another chunk", webpOtherChunk, ImageFormat::webp},
      {"JPEG scan before frame", jpegScanFirst, ImageFormat::jpeg},
      {"JPEG segment without marker", jpegWithoutMarker, ImageFormat::jpeg},
      {"JPEG segment of length 0", jpegZeroLength, ImageFormat::jpeg},
      {"HEIF box past its parent", heifBoxPastEnd, ImageFormat::heic},
      {"HEIF without extent", heifWithoutExtent, ImageFormat::heic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readImagePixelSize(c.bytes, c.format), std::nullopt) << c.name;
  }
}

// The largest width and the largest height are taken separately over all images, so {100, 100}
// with {20001, 10} gives {20001, 100}.
TEST(ImageSniffer, BoundsEveryImageOfAHeifFileNotOnlyTheFirst) {
  // A small primary image next to a huge tile or thumbnail must not pass as small.
  EXPECT_EQ(readImagePixelSize(heifHeader("heic", {{100, 100}, {20001, 10}}), ImageFormat::heic),
            (ImagePixelSize{20001, 100}));
  EXPECT_EQ(readImagePixelSize(heifHeader("heic", {{100, 100}, {10, 30000}}), ImageFormat::heic),
            (ImagePixelSize{100, 30000}));
  // A zero side wins over any larger one: {100, 100} with {50, 0} gives height 0, and the next row
  // shows the same for width with the zero image first.
  EXPECT_EQ(readImagePixelSize(heifHeader("mif1", {{100, 100}, {50, 0}}), ImageFormat::heif),
            (ImagePixelSize{100, 0}));
  EXPECT_EQ(readImagePixelSize(heifHeader("mif1", {{0, 10}, {100, 100}}), ImageFormat::heif),
            (ImagePixelSize{0, 100}));
}

TEST(ImageSniffer, RefusesAGifWithAFrameOutsideItsLogicalScreen) {
  // Decoders allocate each frame by its own descriptor, so a small screen must not let a huge
  // frame through: the screen is reported only when every frame lies within it.
  std::string afterTheTrailer = gifFile(16, 16, {{0, 0, 16, 16}});
  // Skips the first 13 + 6 bytes of a second file and appends the rest, with its 20,000 x 20,000
  // frame, after the first file's trailer.
  afterTheTrailer += gifFile(16, 16, {{0, 0, 20000, 20000}}).substr(13 + 6);
  std::string unknownBlock = gifFile(16, 16, {{0, 0, 16, 16}});
  // The two bytes go in just before the last byte, the trailer, so an unrecognised block follows
  // the only frame.
  unknownBlock.insert(unknownBlock.size() - 1, std::string("\x00\x07", 2));
  // Two frames, the 8 x 8 first; rows below cut this file from its end, 22 bytes to break into the
  // second descriptor and 3 bytes to stop inside its image data.
  const std::string second = gifFile(16, 16, {{0, 0, 8, 8}, {0, 0, 16, 16}});
  // Frames may touch the edges exactly: offset plus size equal to the screen side is inside, one
  // more is outside, as 1 + 600 > 600 in the right-edge row. A frame whose data is cut short still
  // counts once its descriptor is whole, while a cut descriptor or an unknown block yields
  // nullopt.
  const struct {
    const char* name;
    std::string bytes;
    std::optional<ImagePixelSize> size;
  } cases[] = {
      {"one frame filling the screen", gifFile(600, 400, {{0, 0, 600, 400}}), ImagePixelSize{600, 400}},
      {"frames placed within the screen", gifFile(600, 400, {{10, 20, 590, 380}, {0, 399, 600, 1}, {599, 0, 1, 400}}),
       ImagePixelSize{600, 400}},
      {"no frame at all", gifFile(600, 400, {}), ImagePixelSize{600, 400}},
      {"a 16 x 16 screen with a 20,000 x 20,000 frame", gifFile(16, 16, {{0, 0, 20000, 20000}}), std::nullopt},
      {"a frame at the largest size a descriptor holds", gifFile(16, 16, {{0, 0, 65535, 65535}}), std::nullopt},
      {"one pixel past the right edge", gifFile(600, 400, {{1, 0, 600, 400}}), std::nullopt},
      {"one pixel past the bottom edge", gifFile(600, 400, {{0, 0, 600, 401}}), std::nullopt},
      {"a later frame outside", gifFile(600, 400, {{0, 0, 600, 400}, {0, 0, 600, 400}, {0, 300, 10, 101}}),
       std::nullopt},
      {"an unknown block before the trailer", unknownBlock, std::nullopt},
      {"the second frame's descriptor cut short", second.substr(0, second.size() - 22), std::nullopt},
      {"cut inside the second frame's data", second.substr(0, second.size() - 3), ImagePixelSize{16, 16}},
      // What follows the trailer is no longer part of the image.
      {"a huge frame after the trailer", afterTheTrailer, ImagePixelSize{16, 16}},
  };
  for (const auto& c : cases) {
    // Every row must still be recognised as GIF, so each nullopt comes from the frame check alone.
    ASSERT_EQ(recognizeImageFormat(c.bytes), ImageFormat::gif) << c.name;
    EXPECT_EQ(readImagePixelSize(c.bytes, ImageFormat::gif), c.size) << c.name;
  }
}

TEST(ImageSniffer, BoundsTheCanvasOfADerivedHeifImageNotOnlyItsExtents) {
  // A grid or overlay is composed into a canvas of the size its data declares, whatever the
  // extents of its tiles say; that canvas counts like any other image of the file.
  std::string gridVersion1 = gridData(2, 2, 1024, 1024);
  // Byte 0 of the grid data is its version; 1 is not accepted.
  gridVersion1[0] = 1;
  // Each side is the larger of canvas and tile extents: a 500 x 300 grid of 512 tiles reports 512
  // x 512, and a 40000 x 10 overlay over 512 extents reports 40000 x 512. The canvas is read
  // wherever its data lies in this file; data in another file, data constructed from items, data
  // cut short or an unknown version makes the whole answer nullopt.
  const struct {
    const char* name;
    std::string bytes;
    std::optional<ImagePixelSize> size;
  } cases[] = {
      {"a 2 x 2 grid of 512 tiles", heifDerived("grid", gridData(2, 2, 1024, 1024), 512, 512),
       ImagePixelSize{1024, 1024}},
      {"a grid cropped below its tiles", heifDerived("grid", gridData(1, 1, 500, 300), 512, 512),
       ImagePixelSize{512, 512}},
      {"a grid far larger than its extent", heifDerived("grid", gridData(1, 1, 30000, 30000, true), 640, 480),
       ImagePixelSize{30000, 30000}},
      {"a grid whose data follows the meta box", heifDerived("grid", gridData(1, 1, 65535, 65535), 640, 480,
       ItemData::inFile), ImagePixelSize{65535, 65535}},
      {"an overlay canvas", heifDerived("iovl", overlayData(40000, 10), 512, 512), ImagePixelSize{40000, 512}},
      {"an overlay canvas of 32-bit sides", heifDerived("iovl", overlayData(100, 70000, true), 512, 512),
       ImagePixelSize{512, 70000}},
      {"a grid of zero width", heifDerived("grid", gridData(1, 1, 0, 512), 512, 512), ImagePixelSize{0, 512}},
      {"a grid whose data is cut short", heifDerived("grid", gridData(1, 1, 30000, 30000).substr(0, 7), 512, 512),
       std::nullopt},
      {"a grid of an unknown version", heifDerived("grid", gridVersion1, 512, 512), std::nullopt},
      {"a grid whose data lies in another file", heifDerived("grid", gridData(1, 1, 512, 512), 512, 512,
       ItemData::inAnotherFile), std::nullopt},
      {"a grid constructed from other items", heifDerived("grid", gridData(1, 1, 512, 512), 512, 512,
       ItemData::constructedFromItems), std::nullopt},
  };
  for (const auto& c : cases) {
    // Derived images still sit in a heic container, so recognition must hold before the size is
    // checked.
    ASSERT_EQ(recognizeImageFormat(c.bytes), ImageFormat::heic) << c.name;
    EXPECT_EQ(readImagePixelSize(c.bytes, ImageFormat::heic), c.size) << c.name;
  }

  // A derived image that "iloc" does not locate at all.
  std::string unlocated = heifDerived("grid", gridData(1, 1, 30000, 30000), 512, 512);
  // find returns the first "iloc" in the bytes, which here is the box type.
  const std::size_t iloc = unlocated.find("iloc");
  ASSERT_NE(iloc, std::string::npos);
  // The offset steps over the 4-byte type, the 4-byte version and flags, the size fields and the
  // item count to the low byte of the first item's 16-bit ID.
  unlocated[iloc + 4 + 4 + 2 + 2 + 1] = 3;  // the located item becomes item 3
  // With the grid unlocated its canvas can't be read, and the answer is nullopt rather than a size
  // from the tile extents alone.
  EXPECT_EQ(readImagePixelSize(unlocated, ImageFormat::heic), std::nullopt);
}

}  // namespace
}  // namespace halvo
