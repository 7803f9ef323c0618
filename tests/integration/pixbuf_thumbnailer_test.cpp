#include <gtest/gtest.h>
#include <gio/gio.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../unit/platform/scratch_directory.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/pixbuf_thumbnailer.h"
#include "shared/image_sniffer.h"
#include "shared/notification_preview.h"
#include "support/gif_bytes.h"
#include "support/png_bytes.h"
#include "support/png_files.h"
#include "support/run_on_loop.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::fixtureImage;
using test::pngFile;

// 600 × 300 RGBA: the left half fully transparent (its hidden colour black), the right half
// opaque green.
std::string halfTransparentPng() {
  return pngFile(600, 300, 8, 6, [](std::uint32_t) {
    std::string row;
    for (int x = 0; x < 600; ++x) row += x < 300 ? std::string(4, '\0') : std::string("\x00\xC0\x00\xFF", 4);
    return row;
  });
}

// ---- Reading results back ---------------------------------------------------------------------

// The colour at one pixel of a JPEG as "RRGGBB", read by ImageMagick: an independent decoder,
// so that the orientation and the flattening are judged by someone other than the code under test.
std::string pixelAt(const std::string& jpeg, int x, int y) {
  test::ScratchDirectory scratch;
  const auto path = scratch.path() / "thumbnail.jpg";
  std::ofstream(path, std::ios::binary) << jpeg;
  const std::string format = "%[hex:p{" + std::to_string(x) + "," + std::to_string(y) + "}]";
  const std::string file = path.string();
  const char* argv[] = {"convert", file.c_str(), "-depth", "8", "-format", format.c_str(), "info:", nullptr};
  gchar* out = nullptr;
  gint status = 0;
  GError* raw = nullptr;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                &out, nullptr, &status, &raw);
  const GErrorPtr error(raw);
  const GCharPtr output(out);
  EXPECT_TRUE(ran && g_spawn_check_wait_status(status, nullptr)) << "ImageMagick's convert is needed here";
  return output ? std::string(output.get()).substr(0, 6) : std::string();
}

// Whether two "RRGGBB" colours are within JPEG's rounding of each other.
bool closeTo(const std::string& actual, const char* expected) {
  if (actual.size() != 6) return false;
  for (int i = 0; i < 6; i += 2) {
    const long a = std::strtol(actual.substr(i, 2).c_str(), nullptr, 16);
    const long b = std::strtol(std::string(expected + i, 2).c_str(), nullptr, 16);
    if (std::labs(a - b) > 24) return false;
  }
  return true;
}

std::optional<ImagePixelSize> jpegSize(const std::optional<std::string>& jpeg) {
  if (!jpeg || recognizeImageFormat(*jpeg) != ImageFormat::jpeg) return std::nullopt;
  return readImagePixelSize(*jpeg, ImageFormat::jpeg);
}

// ---- Tests --------------------------------------------------------------------------------------

// A thumbnailer on a real loop, whose results come back to that loop from its worker thread.
class PixbufThumbnailerTest : public ::testing::Test {
 protected:
  ~PixbufThumbnailerTest() override { test::drain(executor.context()); }

  std::optional<std::string> thumbnail(std::string bytes, ImageFormat format) {
    auto outcome = test::runOnLoop(executor, thumbnailer->jpegThumbnail(std::move(bytes), format, 512, 80), 60s);
    return outcome.get();
  }

  // Through the checks that come before any decoding, as the system always goes.
  std::optional<std::string> thumbnail(const NotificationPreview::Image& image) {
    auto outcome = test::runOnLoop(executor, NotificationPreview::Image::thumbnail(image, thumbnailer), 60s);
    return outcome.get();
  }

  GlibExecutor executor;
  std::shared_ptr<PixbufThumbnailer> thumbnailer = std::make_shared<PixbufThumbnailer>(executor.context());
};

TEST_F(PixbufThumbnailerTest, TurnsEveryAcceptedFormatIntoASmallJpeg) {
  // HEIF under its generic brand: the HEIC fixture with its major brand changed, which the
  // decoder reads the same way.
  std::string heif = fixtureImage("photo.heic");
  heif.replace(8, 4, "mif1");
  const struct {
    const char* name;
    const char* declared;
    std::string bytes;
    ImagePixelSize header;
    ImagePixelSize thumbnail;
  } cases[] = {
      {"JPEG", "image/jpeg", fixtureImage("photo.jpg"), {800, 600}, {512, 384}},
      {"PNG", "image/png", halfTransparentPng(), {600, 300}, {512, 256}},
      {"GIF", "image/gif", fixtureImage("animated.gif"), {600, 400}, {512, 341}},
      {"WebP", "image/webp", fixtureImage("photo.webp"), {700, 500}, {512, 366}},
      {"HEIC", "image/heic", fixtureImage("photo.heic"), {640, 480}, {512, 384}},
      {"HEIF", "image/heif", heif, {640, 480}, {512, 384}},
      {"small PNG, not enlarged", "image/png",
       pngFile(64, 48, 8, 2, [](std::uint32_t) { return std::string(64 * 3, '\x80'); }), {64, 48}, {64, 48}},
  };
  for (const auto& c : cases) {
    const auto format = recognizeImageFormat(c.bytes);
    ASSERT_TRUE(format.has_value()) << c.name;
    EXPECT_EQ(readImagePixelSize(c.bytes, *format), c.header) << c.name;
    const NotificationPreview::Image image{c.declared, c.bytes};
    const auto made = thumbnail(image);
    ASSERT_TRUE(made.has_value()) << c.name << ": is its gdk-pixbuf loader installed?";
    EXPECT_EQ(jpegSize(made), c.thumbnail) << c.name;
    EXPECT_LE(made->size(), NotificationPreview::Image::kMaxThumbnailBytes) << c.name;
  }
}

TEST_F(PixbufThumbnailerTest, TurnsAPhotoUprightByItsOrientationTag) {
  // Stored 1200 × 900, red on the left and blue on the right, tagged to be turned a quarter
  // clockwise: upright it is a portrait with red at the top.
  const std::string photo = fixtureImage("rotated-exif6.jpg");
  ASSERT_EQ(readImagePixelSize(photo, ImageFormat::jpeg), (ImagePixelSize{1200, 900}));
  const auto made = thumbnail(NotificationPreview::Image{"image/jpeg", photo});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(jpegSize(made), (ImagePixelSize{384, 512}));
  EXPECT_TRUE(closeTo(pixelAt(*made, 192, 20), "FF0000")) << pixelAt(*made, 192, 20);
  EXPECT_TRUE(closeTo(pixelAt(*made, 192, 490), "0000FF")) << pixelAt(*made, 192, 490);
}

TEST_F(PixbufThumbnailerTest, TakesTheFirstFrameOfAnAnimation) {
  // Frame one is red, frame two blue.
  const auto made = thumbnail(fixtureImage("animated.gif"), ImageFormat::gif);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(closeTo(pixelAt(*made, 256, 170), "FF0000")) << pixelAt(*made, 256, 170);
}

TEST_F(PixbufThumbnailerTest, LaysTransparencyOverWhite) {
  const auto made = thumbnail(halfTransparentPng(), ImageFormat::png);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(closeTo(pixelAt(*made, 60, 128), "FFFFFF")) << pixelAt(*made, 60, 128);
  EXPECT_TRUE(closeTo(pixelAt(*made, 450, 128), "00C000")) << pixelAt(*made, 450, 128);
}

TEST_F(PixbufThumbnailerTest, RefusesAHugeImageBeforeAllocatingIt) {
  // 20,000 × 20,000 pixels in a few tens of kilobytes. Decoded, it would take 1.2 GB; the decoder
  // must stop at the header without allocating it.
  const std::string huge = pngFile(20000, 20000, 1, 0, [](std::uint32_t) { return std::string(2500, '\0'); });
  ASSERT_LT(huge.size(), 1'000'000u);

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(thumbnail(huge, ImageFormat::png), std::nullopt);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const long grownKilobytes = after.ru_maxrss - before.ru_maxrss;
  EXPECT_LT(grownKilobytes, 100 * 1024) << "peak memory grew by " << grownKilobytes << " KiB";
}

TEST_F(PixbufThumbnailerTest, GivesNothingForBytesThatAreNotTheNamedFormat) {
  const std::string jpeg = fixtureImage("photo.jpg");
  EXPECT_EQ(thumbnail(jpeg, ImageFormat::png), std::nullopt);
  EXPECT_EQ(thumbnail(fixtureImage("photo.webp"), ImageFormat::heic), std::nullopt);
  EXPECT_EQ(thumbnail(std::string(jpeg.substr(0, 20)), ImageFormat::jpeg), std::nullopt);
  EXPECT_EQ(thumbnail("", ImageFormat::jpeg), std::nullopt);
}

TEST_F(PixbufThumbnailerTest, RefusesAGifWhoseFrameOutgrowsItsScreenBeforeAnyDecoding) {
  // The same builder's GIF with the frame within its screen decodes: the data is real, so the
  // refusal below is the header check's and not a decoder's failure.
  const auto fitting = thumbnail(NotificationPreview::Image{"image/gif", test::uniformGif(600, 400, 600, 400)});
  ASSERT_TRUE(fitting.has_value());
  EXPECT_EQ(jpegSize(fitting), (ImagePixelSize{512, 341}));
  EXPECT_TRUE(closeTo(pixelAt(*fitting, 256, 170), "0000FF")) << pixelAt(*fitting, 256, 170);

  // A 16 × 16 screen holding a 20,000 × 20,000 frame: the decoder, which reads the screen as the
  // image's size, would fill a frame buffer of hundreds of megabytes for several seconds.
  const std::string bomb = test::uniformGif(16, 16, 20000, 20000);
  ASSERT_LT(bomb.size(), 300'000u);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(thumbnail(NotificationPreview::Image{"image/gif", bomb}), std::nullopt);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const long grownKilobytes = after.ru_maxrss - before.ru_maxrss;
  EXPECT_LT(grownKilobytes, 100 * 1024) << "peak memory grew by " << grownKilobytes << " KiB";
}

}  // namespace
}  // namespace halvo
