#include "platform/linux/pixbuf_decoding.h"
#include "platform/linux/glib_signal.h"
#include "platform/linux/pixbuf_picture_decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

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

struct Decoding {
  PixelBounds bounds;
  int maxPixelSize = 0;
  bool refused = false;
};

void onSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* decoding = static_cast<Decoding*>(data);
  // The caller checked the header already; this is the decoder's own reading of it, which is the
  // one that decides what it allocates.
  if (width <= 0 || height <= 0 ||
      !decoding->bounds.accepts(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height))) {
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

// Four bytes a pixel, red, green, blue and alpha, rows packed.
Picture pictureOf(GdkPixbuf* pixbuf) {
  GObjectPtr<GdkPixbuf> withAlpha = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  Picture picture;
  if (!withAlpha || gdk_pixbuf_get_bits_per_sample(withAlpha.get()) != 8 ||
      gdk_pixbuf_get_n_channels(withAlpha.get()) != 4) {
    return picture;
  }
  const int width = gdk_pixbuf_get_width(withAlpha.get());
  const int height = gdk_pixbuf_get_height(withAlpha.get());
  const int stride = gdk_pixbuf_get_rowstride(withAlpha.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(withAlpha.get());
  const auto rowBytes = static_cast<std::size_t>(width) * 4;
  picture.width = width;
  picture.height = height;
  picture.rgba.resize(rowBytes * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    std::memcpy(picture.rgba.data() + rowBytes * static_cast<std::size_t>(y),
                pixels + static_cast<std::ptrdiff_t>(stride) * y, rowBytes);
  }
  return picture;
}

}  // namespace

PixelSize fittedSize(int width, int height, int maxPixelSize) {
  if (width <= maxPixelSize && height <= maxPixelSize) return {width, height};
  const auto scale = [maxPixelSize](std::int64_t side, std::int64_t longest) {
    const auto scaled = (side * maxPixelSize + longest / 2) / longest;
    return static_cast<int>(std::max<std::int64_t>(1, scaled));
  };
  if (width >= height) return {maxPixelSize, scale(height, width)};
  return {scale(width, height), maxPixelSize};
}

DecodedPixbuf decodeFittedPixbuf(std::string_view bytes, ImageFormat format, PixelBounds bounds, int maxPixelSize,
                                 const WorkerThread::StopCheck& stopped) {
  const char* mediaType = mediaTypeOf(format);
  if (mediaType == nullptr) return {};
  GError* raw = nullptr;
  const auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_mime_type(mediaType, &raw));
  const GErrorPtr creationError(raw);
  if (!loader) return {};

  Decoding decoding{bounds, maxPixelSize, false};
  // Disconnected before `decoding` goes, whatever else may still hold a reference to the loader.
  const SignalConnection connection =
      SignalConnection::connect(loader.get(), "size-prepared", &onSizePrepared, &decoding);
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

  DecodedPixbuf decoded;
  GdkPixbufAnimation* animation = gdk_pixbuf_loader_get_animation(loader.get());
  decoded.animated = animation != nullptr && !gdk_pixbuf_animation_is_static_image(animation);
  // For an animation this is its first frame.
  decoded.pixbuf = GObjectPtr<GdkPixbuf>::ref(gdk_pixbuf_loader_get_pixbuf(loader.get()));
  return decoded;
}

GObjectPtr<GdkPixbuf> fittedPixbuf(GObjectPtr<GdkPixbuf> pixbuf, int maxPixelSize) {
  const int width = gdk_pixbuf_get_width(pixbuf.get());
  const int height = gdk_pixbuf_get_height(pixbuf.get());
  const auto size = fittedSize(width, height, maxPixelSize);
  if (size.width == width && size.height == height) return pixbuf;
  return GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_scale_simple(pixbuf.get(), size.width, size.height, GDK_INTERP_BILINEAR));
}

std::optional<Picture> decodePicture(std::string_view bytes, const PictureDecoder::Request& request,
                                     const WorkerThread::StopCheck& stopped) {
  if (bytes.empty() || request.maxSide == 0 || request.thumbnailSide <= 0) return std::nullopt;
  const PixelBounds bounds{request.maxSide, static_cast<std::uint64_t>(request.maxSide) * request.maxSide};
  DecodedPixbuf decoded = decodeFittedPixbuf(bytes, request.format, bounds, request.thumbnailSide, stopped);
  if (!decoded.pixbuf || decoded.animated || stopped()) return std::nullopt;
  // The orientation tag is read by the loader and kept on the decoded pixbuf as an option.
  auto upright = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_apply_embedded_orientation(decoded.pixbuf.get()));
  if (!upright) return std::nullopt;
  auto sized = fittedPixbuf(std::move(upright), request.thumbnailSide);
  if (!sized) return std::nullopt;
  Picture picture = pictureOf(sized.get());
  if (picture.rgba.empty()) return std::nullopt;
  return picture;
}

}  // namespace halvo
