#pragma once

#include <glib.h>

#include "platform/picture_decoder.h"

namespace halvo {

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
