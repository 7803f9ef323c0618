#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/image_decoder.h"

namespace halvo {

// Our own reading of image headers, done before any decoder sees the bytes: the format from its
// magic bytes, and the pixel size from the header fields a decoder will allocate by. Neither
// trusts the declared media type, and neither reads past the bytes it is given.

struct ImagePixelSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;

  friend bool operator==(const ImagePixelSize&, const ImagePixelSize&) = default;
};

// JPEG, PNG, GIF (87a and 89a), WebP (RIFF/WEBP) and the still-image brands of HEIF: "heic",
// "heix", "heim" and "heis" as HEIC, "mif1" as HEIF. Everything else is none: TIFF, BMP, SVG,
// AVIF, image sequences and whatever merely resembles an image.
std::optional<ImageFormat> recognizeImageFormat(std::string_view bytes);

// The pixel size that the header of `bytes` declares for `format`: JPEG's first SOFn frame, PNG's
// IHDR, GIF's logical screen, WebP's VP8, VP8L or VP8X header, and for HEIF the largest width and
// the largest height among the image spatial extents ("ispe") of meta/iprp/ipco and the canvases
// of its derived images ("grid", "iovl"). A GIF is walked block by block, and one with a frame
// that does not lie within its logical screen gives none, so that the size bounds every frame.
// None as well when the header is truncated or malformed. A size of 0 is reported as read;
// judging it is the caller's.
std::optional<ImagePixelSize> readImagePixelSize(std::string_view bytes, ImageFormat format);

}  // namespace halvo
