#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "platform/image_decoder.h"

namespace halvo {

// A small decoded picture: `width` × `height` pixels, rows top to bottom, each pixel four bytes
// of red, green, blue and alpha (not premultiplied).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  friend bool operator==(const Picture&, const Picture&) = default;
};

// Decodes one still image into a small picture away from the main loop, so a slow or hostile
// file never stalls the user interface.
class PictureDecoder {
 public:
  struct Request {
    // Already recognised from the bytes; the decoder is chosen by it alone.
    ImageFormat format = ImageFormat::png;
    // The decoder's own reading of the pixel size must give sides of 1 to this many pixels, or
    // nothing is decoded at all.
    std::uint32_t maxSide = 0;
    // The picture is scaled down (never up) so that its longest side is at most this.
    int thumbnailSide = 0;
  };

  virtual ~PictureDecoder() = default;

  // The image turned upright by its embedded orientation and scaled to the request. None when
  // the bytes do not decode completely as `format`, hold an animation, or break `maxSide`.
  // Resumes on the awaiting task's executor; throws `Cancelled` when that task is cancelled,
  // and the decoding's late result is then dropped.
  virtual Task<std::optional<Picture>> decode(std::string bytes, Request request) = 0;
};

}  // namespace halvo
