#pragma once

#include <glib.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/image_decoder.h"
#include "platform/linux/worker_thread.h"

namespace halvo {

// Thumbnails through gdk-pixbuf. The loader is chosen by the format's media type, never by
// sniffing the bytes, and decodes straight to the thumbnail's size, so a large image never
// exists in memory at full size. The decoders for WebP and HEIC/HEIF are the separately
// packaged gdk-pixbuf loaders; without them those formats give no thumbnail.
//
// Each thumbnailer decodes on a worker thread of its own, one image at a time, and hands the
// results back to the loop of the context it was made on.
class PixbufThumbnailer final : public ImageDecoder {
 public:
  // `context` is the loop the results come back to (the thread-default one when none is given).
  explicit PixbufThumbnailer(GMainContext* context = nullptr);

  Task<std::optional<std::string>> jpegThumbnail(std::string bytes, ImageFormat format, int maxPixelSize,
                                                 int quality) override;

  // The decoding itself, on the calling thread: what the worker runs for each image. Gives none
  // as soon as `stopped` answers true, which it asks between steps.
  static std::optional<std::string> decode(std::string_view bytes, ImageFormat format, int maxPixelSize,
                                           int quality, const WorkerThread::StopCheck& stopped);

 private:
  WorkerThread worker_;
};

}  // namespace halvo
