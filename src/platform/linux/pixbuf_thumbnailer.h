#pragma once

#include "platform/image_decoder.h"

namespace halvo {

// Thumbnails through gdk-pixbuf. The loader is chosen by the format's media type, never by
// sniffing the bytes, and decodes straight to the thumbnail's size, so a large image never
// exists in memory at full size. The decoders for WebP and HEIC/HEIF are the separately
// packaged gdk-pixbuf loaders; without them those formats give no thumbnail.
class PixbufThumbnailer final : public ImageDecoder {
 public:
  std::optional<std::string> jpegThumbnail(std::string_view bytes, ImageFormat format,
                                           int maxPixelSize, int quality) override;
};

}  // namespace halvo
