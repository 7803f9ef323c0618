#include "platform/linux/pixbuf_thumbnailer.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/linux/glib_ptr.h"
#include "platform/linux/pixbuf_decoding.h"

namespace halvo {
namespace {

// JPEG has no transparency; transparent areas would otherwise come out in whatever colour the
// hidden pixels happen to hold, often black.
GObjectPtr<GdkPixbuf> overWhite(GObjectPtr<GdkPixbuf> pixbuf) {
  if (!gdk_pixbuf_get_has_alpha(pixbuf.get())) return pixbuf;
  const int width = gdk_pixbuf_get_width(pixbuf.get());
  const int height = gdk_pixbuf_get_height(pixbuf.get());
  auto opaque =
      GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
  if (!opaque) return {};
  gdk_pixbuf_fill(opaque.get(), 0xffffffffU);
  gdk_pixbuf_composite(pixbuf.get(), opaque.get(), 0, 0, width, height, 0.0, 0.0, 1.0, 1.0,
                       GDK_INTERP_NEAREST, 255);
  return opaque;
}

std::optional<std::string> encodeJpeg(GdkPixbuf* pixbuf, int quality) {
  const std::string qualityText = std::to_string(std::clamp(quality, 0, 100));
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* raw = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", &raw, "quality",
                                               qualityText.c_str(), nullptr);
  const GErrorPtr error(raw);
  const GCharPtr owned(buffer);
  if (!saved || owned == nullptr) return std::nullopt;
  return std::string(owned.get(), size);
}

}  // namespace

PixbufThumbnailer::PixbufThumbnailer(GMainContext* context) : worker_(context) {}

Task<std::optional<std::string>> PixbufThumbnailer::jpegThumbnail(std::string bytes, ImageFormat format,
                                                                  int maxPixelSize, int quality) {
  // The job owns its copy of the bytes: nothing of the caller's is reached from the worker.
  return worker_.run<std::optional<std::string>>(
      [bytes = std::move(bytes), format, maxPixelSize, quality](const WorkerThread::StopCheck& stopped) {
        return decode(bytes, format, maxPixelSize, quality, stopped);
      });
}

std::optional<std::string> PixbufThumbnailer::decode(std::string_view bytes, ImageFormat format, int maxPixelSize,
                                                     int quality, const WorkerThread::StopCheck& stopped) {
  if (maxPixelSize <= 0 || bytes.empty()) return std::nullopt;
  const PixelBounds bounds{ImagePixelLimits::kMaxSide, ImagePixelLimits::kMaxPixels};
  // For an animation, its first frame.
  auto decoded = decodeFittedPixbuf(bytes, format, bounds, maxPixelSize, stopped).pixbuf;
  if (!decoded || stopped()) return std::nullopt;
  // The orientation tag is read by the loader and kept on the decoded pixbuf as an option.
  auto upright =
      GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_apply_embedded_orientation(decoded.get()));
  if (!upright) return std::nullopt;
  auto sized = fittedPixbuf(std::move(upright), maxPixelSize);
  if (!sized) return std::nullopt;
  auto flattened = overWhite(std::move(sized));
  if (!flattened || stopped()) return std::nullopt;
  return encodeJpeg(flattened.get(), quality);
}

}  // namespace halvo
