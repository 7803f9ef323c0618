#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/image_decoder.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/worker_thread.h"

namespace halvo {

// Bounds on the pixel size that a decoder reports for an image, checked before it allocates.
struct PixelBounds {
  std::uint64_t maxSide = 0;
  std::uint64_t maxPixels = 0;

  bool accepts(std::uint64_t width, std::uint64_t height) const {
    return width > 0 && height > 0 && width <= maxSide && height <= maxSide && width * height <= maxPixels;
  }
};

struct PixelSize {
  int width;
  int height;
};

// The size whose longest side is `maxPixelSize`, keeping the aspect ratio; an image that already
// fits keeps its size, since enlarging only adds bytes.
PixelSize fittedSize(int width, int height, int maxPixelSize);

struct DecodedPixbuf {
  GObjectPtr<GdkPixbuf> pixbuf;
  // The bytes hold more than one frame; `pixbuf` is then the first.
  bool animated = false;
};

// Decodes `bytes` with the gdk-pixbuf loader of `format` (chosen by the format alone, never by
// sniffing) straight to at most `maxPixelSize` a side. The loader's own reading of the pixel size
// must pass `bounds`, or it is stopped before it allocates anything. Nothing when the bytes do not
// decode, or as soon as `stopped` answers true, which it asks before each write.
DecodedPixbuf decodeFittedPixbuf(std::string_view bytes, ImageFormat format, PixelBounds bounds, int maxPixelSize,
                                 const WorkerThread::StopCheck& stopped);

// `pixbuf` scaled down to at most `maxPixelSize` a side: some loaders (HEIF among them) decode
// first and scale afterwards, or ignore the requested size.
GObjectPtr<GdkPixbuf> fittedPixbuf(GObjectPtr<GdkPixbuf> pixbuf, int maxPixelSize);

}  // namespace halvo
