#include "platform/linux/pixbuf_picture_decoder.h"

#include <utility>

namespace halvo {

PixbufPictureDecoder::PixbufPictureDecoder(GMainContext* context) : worker_(context) {}

Task<std::optional<Picture>> PixbufPictureDecoder::decode(std::string bytes, Request request) {
  // The job owns its copy of the bytes: nothing of the caller's is reached from the worker.
  return worker_.run<std::optional<Picture>>(
      [bytes = std::move(bytes), request](const WorkerThread::StopCheck& stopped) {
        return decodePicture(bytes, request, stopped);
      });
}

}  // namespace halvo
