#include "platform/linux/pixbuf_thumbnailer.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/linux/glib_ptr.h"

namespace halvo {
namespace {

// Small writes let the loader read the header and call size-prepared before most of the bytes
// have even been handed over, so a refused image costs next to nothing.
constexpr std::size_t kWriteChunk = 64 * 1024;

const char* mediaTypeOf(ImageFormat format) {
  switch (format) {
    case ImageFormat::jpeg:
      return "image/jpeg";
    case ImageFormat::png:
      return "image/png";
    case ImageFormat::gif:
      return "image/gif";
    case ImageFormat::webp:
      return "image/webp";
    case ImageFormat::heic:
      return "image/heic";
    case ImageFormat::heif:
      return "image/heif";
  }
  return nullptr;
}

struct PixelSize {
  int width;
  int height;
};

// The size whose longest side is `maxPixelSize`, keeping the aspect ratio; an image that already
// fits keeps its size, since enlarging only adds bytes.
PixelSize fittedSize(int width, int height, int maxPixelSize) {
  if (width <= maxPixelSize && height <= maxPixelSize) return {width, height};
  const auto scale = [maxPixelSize](std::int64_t side, std::int64_t longest) {
    const auto scaled = (side * maxPixelSize + longest / 2) / longest;
    return static_cast<int>(std::max<std::int64_t>(1, scaled));
  };
  if (width >= height) return {maxPixelSize, scale(height, width)};
  return {scale(width, height), maxPixelSize};
}

struct Decoding {
  int maxPixelSize = 0;
  bool refused = false;
};

void onSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* decoding = static_cast<Decoding*>(data);
  // The caller checked the header already; this is the decoder's own reading of it, which is the
  // one that decides what it allocates.
  if (width <= 0 || height <= 0 ||
      !ImagePixelLimits::accepts(static_cast<std::uint64_t>(width),
                                 static_cast<std::uint64_t>(height))) {
    decoding->refused = true;
    // 0×0 makes the loader stop before it allocates anything. Asking for 1×1 instead would still
    // let some loaders (PNG among them) decode the whole image first and scale it afterwards.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  const auto fitted = fittedSize(width, height, decoding->maxPixelSize);
  if (fitted.width != width || fitted.height != height) {
    gdk_pixbuf_loader_set_size(loader, fitted.width, fitted.height);
  }
}

// Disconnects a signal handler whose data lives on the stack, whatever else may still hold a
// reference to the loader.
class SignalConnection {
 public:
  SignalConnection(gpointer instance, gulong id) : instance_(instance), id_(id) {}
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection() {
    if (id_ != 0) g_signal_handler_disconnect(instance_, id_);
  }

 private:
  gpointer instance_;
  gulong id_;
};

// A loader must be closed before its last reference goes, or GLib complains; a failed write has
// closed it already, and closing twice is an error of its own.
class LoaderCloser {
 public:
  explicit LoaderCloser(GdkPixbufLoader* loader) : loader_(loader) {}
  LoaderCloser(const LoaderCloser&) = delete;
  LoaderCloser& operator=(const LoaderCloser&) = delete;
  ~LoaderCloser() {
    if (open_) gdk_pixbuf_loader_close(loader_, nullptr);
  }

  // Closes now, reporting whether the image was complete and decodable.
  bool close() {
    open_ = false;
    GError* raw = nullptr;
    const bool closed = gdk_pixbuf_loader_close(loader_, &raw);
    const GErrorPtr error(raw);
    return closed;
  }
  void markClosed() { open_ = false; }

 private:
  GdkPixbufLoader* loader_;
  bool open_ = true;
};

GObjectPtr<GdkPixbuf> decodeFitted(std::string_view bytes, ImageFormat format, int maxPixelSize,
                                   const WorkerThread::StopCheck& stopped) {
  const char* mediaType = mediaTypeOf(format);
  if (mediaType == nullptr) return {};
  GError* raw = nullptr;
  const auto loader =
      GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_mime_type(mediaType, &raw));
  const GErrorPtr creationError(raw);
  if (!loader) return {};

  Decoding decoding{maxPixelSize, false};
  const SignalConnection connection(
      loader.get(),
      g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(onSizePrepared), &decoding));
  LoaderCloser closer(loader.get());

  for (std::size_t offset = 0; offset < bytes.size() && !decoding.refused; offset += kWriteChunk) {
    // Most loaders decode as the bytes arrive, so an abandoned image stops within one write.
    if (stopped()) return {};
    const auto count = std::min(kWriteChunk, bytes.size() - offset);
    GError* writeRaw = nullptr;
    const bool written = gdk_pixbuf_loader_write(
        loader.get(), reinterpret_cast<const guchar*>(bytes.data() + offset), count, &writeRaw);
    const GErrorPtr writeError(writeRaw);
    if (!written) {
      closer.markClosed();
      return {};
    }
  }
  if (!closer.close() || decoding.refused) return {};

  // For an animation this is its first frame.
  return GObjectPtr<GdkPixbuf>::ref(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

// Some loaders (HEIF among them) decode first and scale afterwards, or ignore the requested size;
// the result is brought to the promised size here in any case.
GObjectPtr<GdkPixbuf> fitted(GObjectPtr<GdkPixbuf> pixbuf, int maxPixelSize) {
  const int width = gdk_pixbuf_get_width(pixbuf.get());
  const int height = gdk_pixbuf_get_height(pixbuf.get());
  const auto size = fittedSize(width, height, maxPixelSize);
  if (size.width == width && size.height == height) return pixbuf;
  return GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_scale_simple(pixbuf.get(), size.width, size.height, GDK_INTERP_BILINEAR));
}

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
  auto decoded = decodeFitted(bytes, format, maxPixelSize, stopped);
  if (!decoded || stopped()) return std::nullopt;
  // The orientation tag is read by the loader and kept on the decoded pixbuf as an option.
  auto upright =
      GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_apply_embedded_orientation(decoded.get()));
  if (!upright) return std::nullopt;
  auto sized = fitted(std::move(upright), maxPixelSize);
  if (!sized) return std::nullopt;
  auto flattened = overWhite(std::move(sized));
  if (!flattened || stopped()) return std::nullopt;
  return encodeJpeg(flattened.get(), quality);
}

}  // namespace halvo
