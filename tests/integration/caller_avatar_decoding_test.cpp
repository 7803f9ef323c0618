/*
 * Decodes caller avatar bytes into small upright RGBA pictures and checks what is refused. Fixture
 * tests go through decodeAvatar on a GlibExecutor's loop with a PixbufPictureDecoder bound to that
 * loop's context. The decodePicture tests call it directly with a Request of format, largest
 * accepted side and thumbnail side, plus a stop check. Each expected size follows from shrinking
 * the longer side to 128 while keeping the aspect ratio and never enlarging: 800 × 600 becomes 128
 * × 96.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/calls/caller_avatar.h"
#include "app/calls/halvo_incoming_calls.h"
#include "base/sleep.h"
#include "platform/linux/glib_executor.h"
#include "platform/linux/pixbuf_picture_decoder.h"
#include "support/png_files.h"
#include "support/run_on_loop.h"

namespace halvo {
namespace {

using test::fixtureImage;
using test::pngFile;

// A decoding that nothing asks to stop.
const WorkerThread::StopCheck kGoOn = [] { return false; };

// A grey PNG of `width` × `height`, one bit a pixel: black on the left half, white on the right.
std::string halfBlackPng(std::uint32_t width, std::uint32_t height, const std::string& before = "") {
  // `before` is handed on to pngFile unchanged; the animated-PNG case passes
  // test::twoFrameAnimationControl() there.
  return pngFile(width, height, 1, 0, [width](std::uint32_t) {
    // Each row packs eight pixels a byte, rounded up, so a width of 4,097 needs 513 bytes and the
    // last byte is only partly used.
    std::string row((width + 7) / 8, '\0');
    // Bits are filled most significant first from x = width / 2 on. For width 64 that sets bytes 4
    // to 7 to all ones, so the right half reads white.
    for (std::uint32_t x = width / 2; x < width; ++x) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
    return row;
  }, before);
}

struct Rgba {
  int red;
  int green;
  int blue;
  int alpha;
};

// Rows are packed with no padding, four channels a pixel, which the size check in the first test
// also expects. The index is widened to size_t before multiplying.
Rgba pixelAt(const Picture& picture, int x, int y) {
  const auto* p = picture.rgba.data() + (static_cast<std::size_t>(y) * picture.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

class CallerAvatarDecoding : public ::testing::Test {
 protected:
  // runOnLoop iterates the executor's loop until the decodeAvatar task ends. An empty result is
  // what the fallback-to-initials test expects for every refused input.
  std::optional<Picture> decode(std::string bytes) {
    auto outcome = test::runOnLoop(executor, decodeAvatar(std::move(bytes), decoder));
    return outcome.get();
  }

  GlibExecutor executor;
  // Declared after `executor`, so the decoder is built from a live context and destroyed before
  // the executor.
  std::shared_ptr<PixbufPictureDecoder> decoder = std::make_shared<PixbufPictureDecoder>(executor.context());
};

TEST_F(CallerAvatarDecoding, DrawsPngJpegAndWebpAsSmallUprightPictures) {
  const struct {
    const char* name;
    std::string bytes;
    int width;
    int height;
  } cases[] = {
      {"PNG of 1,024 × 512", halfBlackPng(1024, 512), 128, 64},
      {"JPEG of 800 × 600", fixtureImage("photo.jpg"), 128, 96},
      {"WebP of 700 × 500", fixtureImage("photo.webp"), 128, 91},
      {"PNG of 64 × 48, not enlarged", halfBlackPng(64, 48), 64, 48},
      {"PNG of 4,096 × 2", halfBlackPng(4096, 2), 128, 1},
      // Stored 1,200 × 900 and tagged to be turned a quarter clockwise.
      {"JPEG with an orientation tag", fixtureImage("rotated-exif6.jpg"), 96, 128},
  };
  for (const auto& c : cases) {
    // Keeps every case under the avatar's byte cap, so a pass or a refusal below comes from the
    // image itself, not from its length.
    ASSERT_LE(c.bytes.size(), CallerAvatar::kMaxImageBytes) << c.name;
    const auto picture = decode(c.bytes);
    ASSERT_TRUE(picture.has_value()) << c.name << ": is its gdk-pixbuf loader installed?";
    EXPECT_EQ(picture->width, c.width) << c.name;
    EXPECT_EQ(picture->height, c.height) << c.name;
    EXPECT_EQ(picture->rgba.size(), static_cast<std::size_t>(c.width) * c.height * 4) << c.name;
  }

  const auto png = decode(halfBlackPng(1024, 512));
  ASSERT_TRUE(png);
  // In the 128 × 64 thumbnail the black half ends at x = 64; x = 10 and x = 118 lie well inside
  // each half, clear of any blending at the edge.
  EXPECT_LT(pixelAt(*png, 10, 32).red, 40);
  EXPECT_GT(pixelAt(*png, 118, 32).red, 215);
  EXPECT_EQ(pixelAt(*png, 118, 32).alpha, 255);

  // Upright, the photo is a portrait with red at the top and blue at the bottom.
  const auto turned = decode(fixtureImage("rotated-exif6.jpg"));
  ASSERT_TRUE(turned);
  // The upright thumbnail is 96 × 128, so (48, 6) is near the top centre and (48, 121) near the
  // bottom centre.
  const Rgba top = pixelAt(*turned, 48, 6);
  const Rgba bottom = pixelAt(*turned, 48, 121);
  EXPECT_GT(top.red, 200);
  EXPECT_LT(top.blue, 60);
  EXPECT_GT(bottom.blue, 200);
  EXPECT_LT(bottom.red, 60);
}

// 4,097 is one pixel past the 4,096 that still decodes. The cut-off cases keep 60 % of the PNG and
// 90 % of the JPEG and WebP.
TEST_F(CallerAvatarDecoding, FallsBackToInitialsForWhatMustNotBeDrawn) {
  const std::string png = halfBlackPng(1024, 512);
  const std::string jpeg = fixtureImage("photo.jpg");
  const std::string webp = fixtureImage("photo.webp");
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a GIF", fixtureImage("animated.gif")},
      {"an animated WebP", fixtureImage("animated.webp")},
      {"an animated PNG", halfBlackPng(64, 48, test::twoFrameAnimationControl())},
      {"a HEIC photo", fixtureImage("photo.heic")},
      {"a PNG 4,097 pixels wide", halfBlackPng(4097, 2)},
      {"a PNG 4,097 pixels high", halfBlackPng(2, 4097)},
      {"a cut-off PNG", png.substr(0, png.size() * 6 / 10)},
      {"a cut-off JPEG", jpeg.substr(0, jpeg.size() * 9 / 10)},
      {"a cut-off WebP", webp.substr(0, webp.size() * 9 / 10)},
      {"text", "<html>not a picture</html>"},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.bytes), std::nullopt) << c.name;
  }
}

TEST(PixbufPictureDecoding, TheDecodersOwnReadingOfTheSizeIsRefusedBeforeItAllocates) {
  const PictureDecoder::Request request{ImageFormat::png, CallerAvatar::kMaxSide, CallerAvatar::kThumbnailSide};
  EXPECT_TRUE(decodePicture(halfBlackPng(4096, 2), request, kGoOn));
  EXPECT_EQ(decodePicture(halfBlackPng(4097, 2), request, kGoOn), std::nullopt);

  // 20,000 × 20,000 pixels in a few tens of kilobytes: decoded, it would take 1.6 GB.
  const std::string huge = pngFile(20000, 20000, 1, 0, [](std::uint32_t) { return std::string(2500, '\0'); });
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(decodePicture(huge, request, kGoOn), std::nullopt);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is the peak resident size in kilobytes on Linux, so the limit allows 100 MiB of
  // growth, far below the 1.6 GB a full decode would take.
  const long grownKilobytes = after.ru_maxrss - before.ru_maxrss;
  EXPECT_LT(grownKilobytes, 100 * 1024) << "peak memory grew by " << grownKilobytes << " KiB";
}

TEST(PixbufPictureDecoding, RefusesAnimationsItsLoaderReports) {
  // Past our own checks: the decoder tells an animation by what its loader made of the bytes.
  const PictureDecoder::Request request{ImageFormat::webp, CallerAvatar::kMaxSide, CallerAvatar::kThumbnailSide};
  EXPECT_EQ(decodePicture(fixtureImage("animated.webp"), request, kGoOn), std::nullopt);
  EXPECT_EQ(decodePicture(fixtureImage("animated.gif"), {ImageFormat::gif, 4096, 128}, kGoOn), std::nullopt);
  EXPECT_TRUE(decodePicture(fixtureImage("photo.webp"), request, kGoOn));
}

TEST(PixbufPictureDecoding, StopsWhenAskedTo) {
  const PictureDecoder::Request request{ImageFormat::jpeg, CallerAvatar::kMaxSide, CallerAvatar::kThumbnailSide};
  // A stop check that always answers true makes the decode give up and return nothing.
  EXPECT_EQ(decodePicture(fixtureImage("photo.jpg"), request, [] { return true; }), std::nullopt);
}

// Answers true only when a picture came back and the coroutine resumed on the thread that runs the
// loop, while that thread owns the loop's context.
Task<bool> decodedOnTheLoop(std::shared_ptr<PictureDecoder> decoder, std::string bytes, GMainContext* context,
                            std::thread::id loopThread) {
  auto decoding = decoder->decode(std::move(bytes), {ImageFormat::jpeg, 4096, 128});
  const std::optional<Picture> picture = co_await std::move(decoding);
  co_return picture.has_value() && std::this_thread::get_id() == loopThread && g_main_context_is_owner(context);
}

TEST_F(CallerAvatarDecoding, TheResultComesBackOnTheLoopAndACancelledWaitEndsAtOnce) {
  auto outcome = test::runOnLoop(
      executor, decodedOnTheLoop(decoder, fixtureImage("photo.jpg"), executor.context(), std::this_thread::get_id()));
  EXPECT_TRUE(outcome.get());

  test::LoopTask<std::optional<Picture>> cancelled(executor,
                                                   decoder->decode(fixtureImage("photo.jpg"), {ImageFormat::jpeg, 4096, 128}));
  // One turn of the loop starts the task and its decoding; the decoding can come back only on a
  // later turn.
  g_main_context_iteration(executor.context(), FALSE);
  cancelled.cancel();
  EXPECT_THROW(cancelled.wait().get(), Cancelled);

  // The decoder is still good for the next picture; the cancelled one's result is only released.
  EXPECT_TRUE(decode(fixtureImage("photo.jpg")));
}

}  // namespace
}  // namespace halvo
