#include "shared/image_sniffer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
  // Plain, 10-bit, multi-view and scalable HEVC still images.
  if (majorBrand == "heic" || majorBrand == "heix" || majorBrand == "heim" || majorBrand == "heis") {
    return ImageFormat::heic;
  }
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

// The size of the colour table that a GIF flags byte announces: 2^(n+1) entries of three bytes.
std::size_t gifColourTableBytes(std::uint8_t flags) {
  if ((flags & 0x80) == 0) return 0;
  return std::size_t{3} << ((flags & 0x07) + 1);
}

// Skips a chain of data sub-blocks (a length byte, that many bytes, ... up to a length of 0).
// False when the bytes end first.
bool skipGifSubBlocks(std::string_view bytes, std::size_t& pos) {
  while (pos < bytes.size()) {
    const std::size_t length = byteAt(bytes, pos++);
    if (length == 0) return true;
    if (bytes.size() - pos < length) return false;
    pos += length;
  }
  return false;
}

std::optional<ImagePixelSize> gifSize(std::string_view bytes) {
  // The signature, then the logical screen: width, height, flags, background, aspect.
  if (bytes.size() < 13) return std::nullopt;
  const ImagePixelSize screen{littleEndian(bytes, 6, 2), littleEndian(bytes, 8, 2)};
  std::size_t pos = 13 + gifColourTableBytes(byteAt(bytes, 10));

  // The screen is only what the file says about itself: a decoder sizes each frame's buffer by
  // that frame's own image descriptor, which may be far larger (up to 65,535 a side). So every
  // block is walked, and a frame that does not lie within the screen refuses the whole file;
  // then the screen, which the caller bounds, bounds every frame as well. A block introducer that
  // is none of the three known ones is refused too, since some decoders skip unknown bytes in
  // search of the next frame. Where the bytes simply end, every frame a decoder could see has
  // been checked.
  constexpr std::uint8_t kExtension = 0x21;
  constexpr std::uint8_t kImageDescriptor = 0x2C;
  constexpr std::uint8_t kTrailer = 0x3B;
  while (pos < bytes.size()) {
    const std::uint8_t introducer = byteAt(bytes, pos++);
    if (introducer == kTrailer) break;
    if (introducer == kExtension) {
      ++pos;  // the extension's label
      if (!skipGifSubBlocks(bytes, pos)) break;
      continue;
    }
    if (introducer != kImageDescriptor) return std::nullopt;
    // Left, top, width, height, flags; a descriptor cut short cannot be checked.
    if (bytes.size() - pos < 9) return std::nullopt;
    const std::uint64_t left = littleEndian(bytes, pos, 2);
    const std::uint64_t top = littleEndian(bytes, pos + 2, 2);
    const std::uint64_t width = littleEndian(bytes, pos + 4, 2);
    const std::uint64_t height = littleEndian(bytes, pos + 6, 2);
    if (left + width > screen.width || top + height > screen.height) return std::nullopt;
    pos += 9 + gifColourTableBytes(byteAt(bytes, pos + 8));
    ++pos;  // the minimum code size of the compressed data
    if (pos > bytes.size() || !skipGifSubBlocks(bytes, pos)) break;
  }
  return screen;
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

// Reads big-endian fields of a box one after another, never past the end it was given.
class FieldReader {
 public:
  FieldReader(std::string_view bytes, std::size_t pos, std::size_t end) : bytes_(bytes), pos_(pos), end_(end) {}

  // A field of `count` bytes (0 reads as 0); false, leaving `value` alone, when it does not fit.
  bool read(std::size_t count, std::uint64_t& value) {
    if (count > 8 || end_ - pos_ < count) return false;
    value = bigEndian(bytes_, pos_, count);
    pos_ += count;
    return true;
  }
  bool readType(std::string_view& type) {
    if (end_ - pos_ < 4) return false;
    type = bytes_.substr(pos_, 4);
    pos_ += 4;
    return true;
  }
  std::size_t position() const { return pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_;
  std::size_t end_;
};

// Derived images are composed by the decoder from other items into a canvas of their own size,
// written in the item's data rather than in an "ispe" property: "grid" (tiles) and "iovl"
// (overlays).
struct DerivedItem {
  std::uint64_t id;
  bool overlay;
};

// The derived images among the item information entries of "iinf". Entries of versions 0 and 1
// carry no item type and so describe no derived image.
std::optional<std::vector<DerivedItem>> heifDerivedItems(std::string_view bytes, const Box& iinf) {
  FieldReader header(bytes, iinf.payload, iinf.end);
  std::uint64_t version = 0;
  std::uint64_t ignored = 0;
  if (!header.read(1, version) || !header.read(3, ignored) || !header.read(version == 0 ? 2 : 4, ignored)) {
    return std::nullopt;
  }
  std::vector<DerivedItem> derived;
  for (std::size_t pos = header.position(); pos < iinf.end;) {
    const auto box = boxAt(bytes, pos, iinf.end);
    if (!box) return std::nullopt;
    pos = box->end;
    if (box->type != "infe") continue;
    FieldReader entry(bytes, box->payload, box->end);
    std::uint64_t entryVersion = 0;
    if (!entry.read(1, entryVersion) || !entry.read(3, ignored)) return std::nullopt;
    if (entryVersion < 2) continue;
    std::uint64_t id = 0;
    std::string_view type;
    if (!entry.read(entryVersion == 2 ? 2 : 4, id) || !entry.read(2, ignored) || !entry.readType(type)) {
      return std::nullopt;
    }
    if (type == "grid" || type == "iovl") derived.push_back({id, type == "iovl"});
  }
  return derived;
}

// Where the data of one item lies: in the file itself (construction method 0) or in the "idat"
// box of "meta" (method 1), as extents of an offset and a length (0: to the end).
struct ItemLocation {
  std::uint64_t method = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
};

std::optional<ItemLocation> heifItemLocation(std::string_view bytes, const Box& iloc, std::uint64_t wanted) {
  FieldReader reader(bytes, iloc.payload, iloc.end);
  std::uint64_t version = 0;
  std::uint64_t ignored = 0;
  std::uint64_t sizes = 0;
  std::uint64_t moreSizes = 0;
  if (!reader.read(1, version) || version > 2 || !reader.read(3, ignored) || !reader.read(1, sizes) ||
      !reader.read(1, moreSizes)) {
    return std::nullopt;
  }
  const std::size_t offsetSize = sizes >> 4;
  const std::size_t lengthSize = sizes & 0x0F;
  const std::size_t baseOffsetSize = moreSizes >> 4;
  const std::size_t indexSize = version == 0 ? 0 : (moreSizes & 0x0F);
  std::uint64_t count = 0;
  if (!reader.read(version < 2 ? 2 : 4, count)) return std::nullopt;
  for (std::uint64_t item = 0; item < count; ++item) {
    ItemLocation location;
    std::uint64_t id = 0;
    std::uint64_t dataReference = 0;
    std::uint64_t baseOffset = 0;
    std::uint64_t extentCount = 0;
    if (!reader.read(version < 2 ? 2 : 4, id)) return std::nullopt;
    if (version > 0) {
      if (!reader.read(2, location.method)) return std::nullopt;
      location.method &= 0x0F;
    }
    if (!reader.read(2, dataReference) || !reader.read(baseOffsetSize, baseOffset) ||
        !reader.read(2, extentCount)) {
      return std::nullopt;
    }
    for (std::uint64_t extent = 0; extent < extentCount; ++extent) {
      std::uint64_t offset = 0;
      std::uint64_t length = 0;
      if (!reader.read(indexSize, ignored) || !reader.read(offsetSize, offset) || !reader.read(lengthSize, length)) {
        return std::nullopt;
      }
      if (offset > UINT64_MAX - baseOffset) return std::nullopt;
      location.extents.emplace_back(baseOffset + offset, length);
    }
    if (id != wanted) continue;
    // Data in another file cannot be read here, nor by the decoder.
    if (dataReference != 0) return std::nullopt;
    return location;
  }
  return std::nullopt;
}

// The first `count` bytes of an item's data, gathered across its extents; none when the data
// is shorter or lies where it cannot be read.
std::optional<std::string> heifItemPrefix(std::string_view bytes, const Box& meta, const ItemLocation& location,
                                          std::size_t count) {
  std::string_view source;
  if (location.method == 0) {
    source = bytes;
  } else if (location.method == 1) {
    const auto idat = childBox(bytes, meta.payload + 4, meta.end, "idat");
    if (!idat) return std::nullopt;
    source = bytes.substr(idat->payload, idat->end - idat->payload);
  } else {
    return std::nullopt;
  }
  std::string prefix;
  for (const auto& [offset, length] : location.extents) {
    if (prefix.size() >= count) break;
    if (offset > source.size()) return std::nullopt;
    const std::size_t available = source.size() - static_cast<std::size_t>(offset);
    const std::size_t extent = length == 0 ? available : static_cast<std::size_t>(std::min<std::uint64_t>(length, available));
    prefix.append(source.substr(static_cast<std::size_t>(offset), std::min(extent, count - prefix.size())));
  }
  if (prefix.size() < count) return std::nullopt;
  return prefix;
}

// The canvas a derived image is composed into, as its data declares it: after a version (0) and
// flags byte, "grid" has its rows and columns less one, "iovl" four 16-bit fill values; then the
// output width and height, 32-bit when flag 1 is set, else 16-bit.
std::optional<ImagePixelSize> heifDerivedOutput(std::string_view bytes, const Box& meta, const ItemLocation& location,
                                                bool overlay) {
  const auto head = heifItemPrefix(bytes, meta, location, 2);
  if (!head || byteAt(*head, 0) != 0) return std::nullopt;
  const std::size_t field = (byteAt(*head, 1) & 0x01) != 0 ? 4 : 2;
  const std::size_t skip = overlay ? 2 + 8 : 2 + 2;
  const auto data = heifItemPrefix(bytes, meta, location, skip + 2 * field);
  if (!data) return std::nullopt;
  return ImagePixelSize{bigEndian(*data, skip, field), bigEndian(*data, skip + field, field)};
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
  // each with its own extent, and derived images composed from them into a canvas of a size of
  // their own. Every one of them must fit the bounds, so the largest side of any is reported,
  // and a zero side of any makes that side zero.
  std::optional<ImagePixelSize> bound;
  bool zeroWidth = false;
  bool zeroHeight = false;
  const auto include = [&](std::uint64_t width, std::uint64_t height) {
    zeroWidth = zeroWidth || width == 0;
    zeroHeight = zeroHeight || height == 0;
    if (!bound) bound = ImagePixelSize{};
    bound->width = std::max(bound->width, width);
    bound->height = std::max(bound->height, height);
  };
  for (std::size_t pos = ipco->payload; pos < ipco->end;) {
    const auto box = boxAt(bytes, pos, ipco->end);
    if (!box) return std::nullopt;
    pos = box->end;
    if (box->type != "ispe") continue;
    // Version and flags, then the width and the height as 32-bit integers.
    if (box->end - box->payload < 12) return std::nullopt;
    include(bigEndian(bytes, box->payload + 4, 4), bigEndian(bytes, box->payload + 8, 4));
  }
  if (!bound) return std::nullopt;

  // A derived image's canvas is allocated whatever its "ispe" says: a grid of a few small tiles
  // may declare an output of 65,535 × 65,535. One whose size cannot be read refuses the file.
  if (const auto iinf = childBox(bytes, meta->payload + 4, meta->end, "iinf")) {
    const auto derived = heifDerivedItems(bytes, *iinf);
    if (!derived) return std::nullopt;
    const auto iloc = childBox(bytes, meta->payload + 4, meta->end, "iloc");
    for (const DerivedItem& item : *derived) {
      if (!iloc) return std::nullopt;
      const auto location = heifItemLocation(bytes, *iloc, item.id);
      if (!location) return std::nullopt;
      const auto output = heifDerivedOutput(bytes, *meta, *location, item.overlay);
      if (!output) return std::nullopt;
      include(output->width, output->height);
    }
  }

  if (zeroWidth) bound->width = 0;
  if (zeroHeight) bound->height = 0;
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
