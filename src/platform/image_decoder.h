#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"

namespace halvo {

// The image formats the system accepts from the server. Anything else (TIFF, BMP, SVG, AVIF...)
// never reaches a decoder: each extra format is one more parser exposed to outside bytes.
enum class ImageFormat { jpeg, png, gif, webp, heic, heif };

// Bounds on the pixel size of an image before any pixel is decoded. Decoders allocate width ×
// height × 4 bytes up front, so these bound the memory one image can claim (160 MB at most).
struct ImagePixelLimits {
  static constexpr std::uint64_t kMaxSide = 20'000;
  static constexpr std::uint64_t kMaxPixels = 40'000'000;

  // Each side greater than 0 and at most kMaxSide, and at most kMaxPixels in all.
  static constexpr bool accepts(std::uint64_t width, std::uint64_t height) {
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
           width * height <= kMaxPixels;
  }
};

// Turns image bytes that were already recognised as one of the accepted formats into a small
// JPEG. Implementations pick their decoder by `format` alone and never guess from the bytes, and
// refuse the image when the decoder reports a pixel size that ImagePixelLimits does not accept.
//
// Decoding an image the limits accept can still take a second of processor time (40 megapixels),
// so it never runs on the caller's loop: the loop goes on with its timers and input meanwhile,
// and the task resumes on the awaiting task's executor once the thumbnail is made. Every use of
// the decoder in the system goes through this one asynchronous road.
class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;

  // The first frame, turned upright by its embedded orientation, scaled down so that its longest
  // side is at most `maxPixelSize` (never scaled up), with transparency laid over white, encoded
  // as JPEG at `quality` (0 to 100). None when the bytes do not decode as `format`.
  //
  // When the awaiting task is cancelled, it resumes at once with `Cancelled`; the decoding stops
  // at its next chance and whatever it still produces is dropped. A decoder that goes away stops
  // its decodings the same way, and the tasks awaiting them end with `Cancelled`.
  virtual Task<std::optional<std::string>> jpegThumbnail(std::string bytes, ImageFormat format,
                                                         int maxPixelSize, int quality) = 0;
};

}  // namespace halvo
