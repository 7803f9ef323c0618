#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace halvo::test {

// Image headers made by hand, holding just the bytes a reader of each format needs for the
// format and the pixel size: no pixel data, so no decoder could turn them into a picture.

inline void appendBigEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline void appendLittleEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// SOI, a JFIF APP0 segment, a Huffman table (whose marker, 0xC4, sits among the frame markers
// and must be skipped), padding bytes, then the frame header up to its width field.
inline std::string jpegHeader(std::uint64_t width, std::uint64_t height,
                              std::uint8_t frameMarker = 0xC0) {
  std::string out("\xFF\xD8", 2);
  out += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  out += std::string("\xFF\xC4\x00\x05\x00\x00\x00", 7);
  out += std::string("\xFF\xFF", 2);  // fill bytes before a marker are allowed
  out.push_back(static_cast<char>(0xFF));
  out.push_back(static_cast<char>(frameMarker));
  appendBigEndian(out, 17, 2);  // length of a three-component frame header
  out.push_back(8);             // sample precision
  appendBigEndian(out, height, 2);
  appendBigEndian(out, width, 2);
  return out;
}

// The signature and the IHDR chunk up to its height (colour type and CRC are not needed).
inline std::string pngHeader(std::uint64_t width, std::uint64_t height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  appendBigEndian(out, 13, 4);
  out += "IHDR";
  appendBigEndian(out, width, 4);
  appendBigEndian(out, height, 4);
  return out;
}

// The signature and the logical screen descriptor, without a colour table.
inline std::string gifHeader(std::uint64_t width, std::uint64_t height,
                             std::string_view version = "GIF89a") {
  std::string out(version);
  appendLittleEndian(out, width, 2);
  appendLittleEndian(out, height, 2);
  out += std::string(3, '\0');  // flags, background colour, aspect ratio
  return out;
}

struct GifFrame {
  std::uint64_t left;
  std::uint64_t top;
  std::uint64_t width;
  std::uint64_t height;
};

// A whole GIF of the given logical screen: a global colour table, a looping application
// extension, then for each frame a graphics control extension and the image descriptor with a
// token of compressed data (every second frame with a local colour table of its own), and the
// trailer. Any frame may lie outside the screen, as a hostile file's would.
inline std::string gifFile(std::uint64_t width, std::uint64_t height, std::initializer_list<GifFrame> frames) {
  std::string out("GIF89a");
  appendLittleEndian(out, width, 2);
  appendLittleEndian(out, height, 2);
  out += std::string("\x80\0\0", 3);          // a global table of two colours
  out += std::string("\0\0\xFF\xFF\0\0", 6);
  out += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\0\0\0", 19);
  bool local = false;
  for (const GifFrame& frame : frames) {
    out += std::string("\x21\xF9\x04\0\x0A\0\0\0", 8);
    out.push_back(',');
    appendLittleEndian(out, frame.left, 2);
    appendLittleEndian(out, frame.top, 2);
    appendLittleEndian(out, frame.width, 2);
    appendLittleEndian(out, frame.height, 2);
    if (local) {
      out += std::string("\x81", 1);  // a local table of four colours
      out += std::string(12, '\x7F');
    } else {
      out.push_back('\0');
    }
    local = !local;
    out += std::string("\x02\x02\x4C\x01\0", 5);  // minimum code size, one sub-block, terminator
  }
  out.push_back(';');
  return out;
}

inline std::string riffWebp(std::string_view chunk, std::string_view payload) {
  std::string out("RIFF");
  appendLittleEndian(out, 4 + 8 + payload.size(), 4);
  out += "WEBP";
  out += chunk;
  appendLittleEndian(out, payload.size(), 4);
  out += payload;
  return out;
}

// Lossy: a key frame's tag, the start code and two 14-bit sides.
inline std::string webpLossyHeader(std::uint64_t width, std::uint64_t height) {
  std::string payload("\x50\x02\x00\x9d\x01\x2a", 6);
  appendLittleEndian(payload, width, 2);
  appendLittleEndian(payload, height, 2);
  return riffWebp("VP8 ", payload);
}

// Lossless: the signature byte and width − 1, height − 1 packed in 14 bits each.
inline std::string webpLosslessHeader(std::uint64_t width, std::uint64_t height) {
  std::string payload("\x2f", 1);
  appendLittleEndian(payload, (width - 1) | ((height - 1) << 14), 4);
  return riffWebp("VP8L", payload);
}

// Extended: flags, three reserved bytes, then the canvas width − 1 and height − 1 in 24 bits.
inline std::string webpExtendedHeader(std::uint64_t width, std::uint64_t height) {
  std::string payload(4, '\0');
  appendLittleEndian(payload, width - 1, 3);
  appendLittleEndian(payload, height - 1, 3);
  return riffWebp("VP8X", payload);
}

inline std::string isoBox(std::string_view type, std::string_view payload) {
  std::string out;
  appendBigEndian(out, 8 + payload.size(), 4);
  out += type;
  out += payload;
  return out;
}

inline std::string fullBox(std::string_view type, std::string_view payload) {
  return isoBox(type, std::string(4, '\0') + std::string(payload));
}

inline std::string ftypBox(std::string_view majorBrand) {
  return isoBox("ftyp", std::string(majorBrand) + std::string(4, '\0') + "mif1heicmiaf");
}

// An ISO base media file with the given major brand whose item properties hold one image
// spatial extent per entry of `extents`, next to a colour property that must be stepped over.
inline std::string heifHeader(std::string_view majorBrand,
                              std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> extents) {
  std::string properties = isoBox("colr", std::string("nclx\x00\x01\x00\x01\x00\x01\x80", 11));
  for (const auto& [width, height] : extents) {
    std::string extent;
    appendBigEndian(extent, width, 4);
    appendBigEndian(extent, height, 4);
    properties += fullBox("ispe", extent);
  }
  const std::string handler = fullBox("hdlr", std::string(4, '\0') + "pict" + std::string(13, '\0'));
  const std::string meta =
      fullBox("meta", handler + isoBox("iprp", isoBox("ipco", properties) + fullBox("ipma", "")));
  return ftypBox(majorBrand) + meta;
}

// Where a derived image's data is kept: in "idat" inside "meta", in the file after "meta", or
// where no decoder could read it.
enum class ItemData { inIdat, inFile, inAnotherFile, constructedFromItems };

// A HEIF file whose primary item is a derived image of `type` ("grid" or "iovl") over one coded
// tile, with that tile's spatial extent as the only "ispe", and `data` as the derived image's own
// data, located through "iloc" as `where` says.
inline std::string heifDerived(std::string_view type, std::string_view data, std::uint64_t tileWidth,
                               std::uint64_t tileHeight, ItemData where = ItemData::inIdat) {
  const auto entry = [](std::uint64_t id, std::string_view itemType) {
    std::string payload("\x02\0\0\0", 4);
    appendBigEndian(payload, id, 2);
    appendBigEndian(payload, 0, 2);
    payload += itemType;
    payload.push_back('\0');
    return isoBox("infe", payload);
  };
  std::string entries;
  appendBigEndian(entries, 2, 2);
  const std::string iinf = fullBox("iinf", entries + entry(1, "hvc1") + entry(2, type));
  std::string extent;
  appendBigEndian(extent, tileWidth, 4);
  appendBigEndian(extent, tileHeight, 4);
  const std::string iprp = isoBox("iprp", isoBox("ipco", fullBox("ispe", extent)) + fullBox("ipma", ""));
  const std::string handler = fullBox("hdlr", std::string(4, '\0') + "pict" + std::string(13, '\0'));
  const std::string pitm = fullBox("pitm", std::string("\0\x02", 2));

  // Version 1 of "iloc": 32-bit offsets and lengths, no base offset, one extent for item 2.
  const auto location = [&](std::uint64_t offset) {
    std::string payload("\x01\0\0\0\x44\0", 6);
    appendBigEndian(payload, 1, 2);
    appendBigEndian(payload, 2, 2);
    const int method = where == ItemData::inIdat ? 1 : where == ItemData::constructedFromItems ? 2 : 0;
    appendBigEndian(payload, static_cast<std::uint64_t>(method), 2);
    appendBigEndian(payload, where == ItemData::inAnotherFile ? 1 : 0, 2);
    appendBigEndian(payload, 1, 2);
    appendBigEndian(payload, offset, 4);
    appendBigEndian(payload, data.size(), 4);
    return isoBox("iloc", payload);
  };
  const std::string idat = where == ItemData::inIdat ? isoBox("idat", data) : std::string();
  const auto meta = [&](std::uint64_t offset) {
    return fullBox("meta", handler + pitm + location(offset) + iinf + iprp + idat);
  };
  const std::string ftyp = ftypBox("heic");
  if (where == ItemData::inIdat) return ftyp + meta(0);
  // The data follows "meta" in a media data box; its offset counts from the start of the file.
  const std::uint64_t offset = ftyp.size() + meta(0).size() + 8;
  return ftyp + meta(offset) + isoBox("mdat", data);
}

// A grid's data: version 0, flags (1: 32-bit sides), rows − 1, columns − 1, output width, height.
inline std::string gridData(std::uint64_t rows, std::uint64_t columns, std::uint64_t width, std::uint64_t height,
                            bool wide = false) {
  std::string out{'\0', static_cast<char>(wide ? 1 : 0), static_cast<char>(rows - 1), static_cast<char>(columns - 1)};
  appendBigEndian(out, width, wide ? 4 : 2);
  appendBigEndian(out, height, wide ? 4 : 2);
  return out;
}

// An overlay's data: version 0, flags, four 16-bit fill values, the canvas size, one offset pair.
inline std::string overlayData(std::uint64_t width, std::uint64_t height, bool wide = false) {
  std::string out{'\0', static_cast<char>(wide ? 1 : 0)};
  out += std::string(8, '\xFF');
  appendBigEndian(out, width, wide ? 4 : 2);
  appendBigEndian(out, height, wide ? 4 : 2);
  out += std::string(wide ? 8 : 4, '\0');
  return out;
}

inline std::string heicHeader(std::uint64_t width, std::uint64_t height) {
  return heifHeader("heic", {{width, height}});
}

}  // namespace halvo::test
