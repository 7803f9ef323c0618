// Feeds arbitrary bytes to the native side of a caller's picture: the path check, the reading of
// the page's answer, our own checks of the bytes, and, for bytes those checks accept, gdk-pixbuf
// decoding under the same limits the application uses. Any crash or sanitizer report is a fault,
// and so is a picture larger than a thumbnail or a decoding that claims more memory than the
// limits allow (libFuzzer's memory limit catches that).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/calls/caller_avatar.h"
#include "platform/linux/pixbuf_picture_decoder.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void decode(std::string_view bytes) {
  const auto inspection = halvo::CallerAvatar::inspect(bytes);
  if (!inspection) return;
  check(inspection->size.width >= 1 && inspection->size.width <= halvo::CallerAvatar::kMaxSide);
  check(inspection->size.height >= 1 && inspection->size.height <= halvo::CallerAvatar::kMaxSide);
  const halvo::PictureDecoder::Request request{inspection->format, halvo::CallerAvatar::kMaxSide,
                                               halvo::CallerAvatar::kThumbnailSide};
  const auto picture = halvo::decodePicture(bytes, request, [] { return false; });
  if (!picture) return;
  check(picture->width >= 1 && picture->width <= halvo::CallerAvatar::kThumbnailSide);
  check(picture->height >= 1 && picture->height <= halvo::CallerAvatar::kThumbnailSide);
  check(picture->rgba.size() == static_cast<std::size_t>(picture->width) * picture->height * 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)halvo::CallerAvatar::isAcceptablePath(bytes);
  // The same bytes as the "image" text of a page's answer.
  if (const auto decoded = halvo::CallerAvatar::imageBytes(nlohmann::json(std::string(bytes)))) {
    check(!decoded->empty() && decoded->size() <= halvo::CallerAvatar::kMaxImageBytes);
    decode(*decoded);
  }
  decode(bytes);
  return 0;
}
