#include "shared/image_sniffer.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace halvo {
namespace {

std::uint8_t byteAt(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint8_t>(bytes[offset]);
}

std::uint64_t bigEndian(std::string_view bytes, std::size_t offset, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | byteAt(bytes, offset + i);
  return value;
}

std::uint64_t littleEndian(std::string_view bytes, std::size_t offset, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = count; i > 0; --i) value = (value << 8) | byteAt(bytes, offset + i - 1);
  return value;
}

bool hasAt(std::string_view bytes, std::size_t offset, std::string_view expected) {
  return bytes.size() >= offset + expected.size() && bytes.substr(offset, expected.size()) == expected;
}

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// The brands of a single HEIF image (not a sequence) that the accepted formats cover. AVIF
// files share the container but carry their own brand, and are not accepted.
std::optional<ImageFormat> heifFormatOf(std::string_view majorBrand) {
  if (majorBrand == "heic" || majorBrand == "heix") return ImageFormat::heic;
  if (majorBrand == "mif1") return ImageFormat::heif;
  return std::nullopt;
}

std::optional<ImagePixelSize> jpegSize(std::string_view bytes) {
  // Segments follow the start-of-image marker, each a 0xFF marker and (except for the few
  // standalone markers) a big-endian length that counts itself. The frame header comes before
  // the first scan; reaching the scan or the end without one means there is no size to trust.
  std::size_t pos = 2;
  while (true) {
    if (pos >= bytes.size() || byteAt(bytes, pos) != 0xFF) return std::nullopt;
    while (pos < bytes.size() && byteAt(bytes, pos) == 0xFF) ++pos;  // fill bytes
    if (pos >= bytes.size()) return std::nullopt;
    const std::uint8_t marker = byteAt(bytes, pos++);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
    if (bytes.size() - pos < 2) return std::nullopt;
    const auto length = static_cast<std::size_t>(bigEndian(bytes, pos, 2));
    if (length < 2) return std::nullopt;
    const bool isFrameHeader =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (isFrameHeader) {
      // Length, sample precision, number of lines (height), samples per line (width).
      if (length < 8 || bytes.size() - pos < 7) return std::nullopt;
      return ImagePixelSize{bigEndian(bytes, pos + 5, 2), bigEndian(bytes, pos + 3, 2)};
    }
    pos += length;
  }
}

std::optional<ImagePixelSize> pngSize(std::string_view bytes) {
  // IHDR must be the first chunk, and its data is exactly 13 bytes.
  if (bytes.size() < 24 || bigEndian(bytes, 8, 4) != 13 || !hasAt(bytes, 12, "IHDR")) {
    return std::nullopt;
  }
  return ImagePixelSize{bigEndian(bytes, 16, 4), bigEndian(bytes, 20, 4)};
}

std::optional<ImagePixelSize> gifSize(std::string_view bytes) {
  if (bytes.size() < 10) return std::nullopt;
  return ImagePixelSize{littleEndian(bytes, 6, 2), littleEndian(bytes, 8, 2)};
}

std::optional<ImagePixelSize> webpSize(std::string_view bytes) {
  // The first chunk after "RIFF" size "WEBP" names the bitstream and holds its size.
  if (hasAt(bytes, 12, "VP8 ")) {
    // Lossy: a key frame's 3-byte tag (low bit clear), the start code, then 14-bit sides.
    if (bytes.size() < 30 || (byteAt(bytes, 20) & 0x01) != 0 || !hasAt(bytes, 23, "\x9d\x01\x2a")) {
      return std::nullopt;
    }
    return ImagePixelSize{littleEndian(bytes, 26, 2) & 0x3FFF, littleEndian(bytes, 28, 2) & 0x3FFF};
  }
  if (hasAt(bytes, 12, "VP8L")) {
    // Lossless: a signature byte, then width − 1 and height − 1 in 14 bits each.
    if (bytes.size() < 25 || byteAt(bytes, 20) != 0x2F) return std::nullopt;
    const auto bits = littleEndian(bytes, 21, 4);
    return ImagePixelSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (hasAt(bytes, 12, "VP8X")) {
    // Extended: flags and reserved bytes, then the canvas width − 1 and height − 1 in 24 bits.
    if (bytes.size() < 30) return std::nullopt;
    return ImagePixelSize{littleEndian(bytes, 24, 3) + 1, littleEndian(bytes, 27, 3) + 1};
  }
  return std::nullopt;
}

// One ISO base media box: its four-character type and where its payload lies within `bytes`.
struct Box {
  std::string_view type;
  std::size_t payload;
  std::size_t end;
};

// The box starting at `pos`, which must end at or before `end`. A size of 1 announces a 64-bit
// size after the type; a size of 0 means the box runs to `end`.
std::optional<Box> boxAt(std::string_view bytes, std::size_t pos, std::size_t end) {
  if (end - pos < 8) return std::nullopt;
  std::uint64_t size = bigEndian(bytes, pos, 4);
  std::size_t header = 8;
  if (size == 1) {
    if (end - pos < 16) return std::nullopt;
    size = bigEndian(bytes, pos + 8, 8);
    header = 16;
  } else if (size == 0) {
    size = end - pos;
  }
  if (size < header || size > end - pos) return std::nullopt;
  return Box{bytes.substr(pos + 4, 4), pos + header, pos + static_cast<std::size_t>(size)};
}

// The first child of type `type` among the boxes laid out from `begin` to `end`.
std::optional<Box> childBox(std::string_view bytes, std::size_t begin, std::size_t end,
                            std::string_view type) {
  std::size_t pos = begin;
  while (pos < end) {
    const auto box = boxAt(bytes, pos, end);
    if (!box) return std::nullopt;
    if (box->type == type) return box;
    pos = box->end;
  }
  return std::nullopt;
}

std::optional<ImagePixelSize> heifSize(std::string_view bytes) {
  // "meta" is a full box: four bytes of version and flags come before its children.
  const auto meta = childBox(bytes, 0, bytes.size(), "meta");
  if (!meta || meta->end - meta->payload < 4) return std::nullopt;
  const auto iprp = childBox(bytes, meta->payload + 4, meta->end, "iprp");
  if (!iprp) return std::nullopt;
  const auto ipco = childBox(bytes, iprp->payload, iprp->end, "ipco");
  if (!ipco) return std::nullopt;

  // The file may hold several images (the primary one, its tiles, thumbnails, alpha planes),
  // each with its own extent. Every one of them must fit the bounds, so the largest side of any
  // is reported, and a zero side of any makes that side zero.
  std::optional<ImagePixelSize> bound;
  bool zeroWidth = false;
  bool zeroHeight = false;
  for (std::size_t pos = ipco->payload; pos < ipco->end;) {
    const auto box = boxAt(bytes, pos, ipco->end);
    if (!box) return std::nullopt;
    pos = box->end;
    if (box->type != "ispe") continue;
    // Version and flags, then the width and the height as 32-bit integers.
    if (box->end - box->payload < 12) return std::nullopt;
    const auto width = bigEndian(bytes, box->payload + 4, 4);
    const auto height = bigEndian(bytes, box->payload + 8, 4);
    zeroWidth = zeroWidth || width == 0;
    zeroHeight = zeroHeight || height == 0;
    if (!bound) bound = ImagePixelSize{};
    bound->width = std::max(bound->width, width);
    bound->height = std::max(bound->height, height);
  }
  if (bound) {
    if (zeroWidth) bound->width = 0;
    if (zeroHeight) bound->height = 0;
  }
  return bound;
}

}  // namespace

std::optional<ImageFormat> recognizeImageFormat(std::string_view bytes) {
  if (hasAt(bytes, 0, "\xFF\xD8\xFF")) return ImageFormat::jpeg;
  if (hasAt(bytes, 0, kPngSignature)) return ImageFormat::png;
  if (hasAt(bytes, 0, "GIF87a") || hasAt(bytes, 0, "GIF89a")) return ImageFormat::gif;
  if (hasAt(bytes, 0, "RIFF") && hasAt(bytes, 8, "WEBP")) return ImageFormat::webp;
  // An ISO base media file opens with its "ftyp" box: size, type, major brand, minor version.
  if (bytes.size() >= 16 && hasAt(bytes, 4, "ftyp") && bigEndian(bytes, 0, 4) >= 16) {
    return heifFormatOf(bytes.substr(8, 4));
  }
  return std::nullopt;
}

std::optional<ImagePixelSize> readImagePixelSize(std::string_view bytes, ImageFormat format) {
  switch (format) {
    case ImageFormat::jpeg:
      return jpegSize(bytes);
    case ImageFormat::png:
      return pngSize(bytes);
    case ImageFormat::gif:
      return gifSize(bytes);
    case ImageFormat::webp:
      return webpSize(bytes);
    case ImageFormat::heic:
    case ImageFormat::heif:
      return heifSize(bytes);
  }
  return std::nullopt;
}

}  // namespace halvo
