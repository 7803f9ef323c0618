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

inline std::string gifHeader(std::uint64_t width, std::uint64_t height,
                             std::string_view version = "GIF89a") {
  std::string out(version);
  appendLittleEndian(out, width, 2);
  appendLittleEndian(out, height, 2);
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

inline std::string heicHeader(std::uint64_t width, std::uint64_t height) {
  return heifHeader("heic", {{width, height}});
}

}  // namespace halvo::test
