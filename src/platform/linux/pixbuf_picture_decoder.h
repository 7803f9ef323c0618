#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/worker_thread.h"
#include "platform/picture_decoder.h"

namespace halvo {

// Pictures through gdk-pixbuf, decoded on a worker thread of this decoder's own, one at a time,
// with the results handed back to the loop of the context it was made on.
class PixbufPictureDecoder final : public PictureDecoder {
 public:
  // `context` is the loop the results come back to (the thread-default one when none is given).
  explicit PixbufPictureDecoder(GMainContext* context = nullptr);

  Task<std::optional<Picture>> decode(std::string bytes, Request request) override;

 private:
  WorkerThread worker_;
};

// The still picture of the request, decoded with gdk-pixbuf on the calling thread: what the
// worker runs for each picture. The loader's own reading of the pixel size must have sides of 1 to
// `request.maxSide` (it is stopped before it allocates otherwise), the bytes must hold one frame,
// and the picture comes out upright by its orientation tag, at most `request.thumbnailSide` a
// side. Gives none as soon as `stopped` answers true, which it asks between steps. It touches
// nothing but its arguments.
std::optional<Picture> decodePicture(std::string_view bytes, const PictureDecoder::Request& request,
                                     const WorkerThread::StopCheck& stopped);

}  // namespace halvo
