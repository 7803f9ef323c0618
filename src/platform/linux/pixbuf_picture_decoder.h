#pragma once

#include <glib.h>

#include <optional>
#include <string_view>

#include "platform/picture_decoder.h"

namespace halvo {

// The still picture of the request, decoded with gdk-pixbuf on the calling thread: the loader's
// own reading of the pixel size must have sides of 1 to `request.maxSide` (it is stopped before it
// allocates otherwise), the bytes must hold one frame, and the picture comes out upright by its
// orientation tag, at most `request.thumbnailSide` a side. Safe on any thread: it touches nothing
// but its arguments.
std::optional<Picture> decodePicture(std::string_view bytes, const PictureDecoder::Request& request);

// Decodes pictures through gdk-pixbuf on GLib's pool of worker threads, one GTask each. The task
// owns its copy of the bytes and its result, so a decoding whose awaiting task was cancelled or
// has gone away finishes on its own and only releases what it made; the result comes back to the
// main loop on `context` (the loop the awaiting task's executor runs), never to a worker.
class PixbufPictureDecoder final : public PictureDecoder {
 public:
  // `context` must outlive every decoding started here; none means the thread-default context
  // at the time of construction.
  explicit PixbufPictureDecoder(GMainContext* context = nullptr);
  ~PixbufPictureDecoder() override;
  PixbufPictureDecoder(const PixbufPictureDecoder&) = delete;
  PixbufPictureDecoder& operator=(const PixbufPictureDecoder&) = delete;

  Task<std::optional<Picture>> decode(std::string bytes, Request request) override;

 private:
  GMainContext* context_;
};

}  // namespace halvo
