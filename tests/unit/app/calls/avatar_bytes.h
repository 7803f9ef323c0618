#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/png_bytes.h"
#include "unit/shared/image_header_builders.h"

namespace halvo::test {

// Whole image files made by hand: every structure a reader walks is complete, but the pixel data
// is not real, so only our own checks can be judged with them, never a decoder.

// Signature, IHDR, the chunks in `before` (already framed), an IDAT and IEND.
inline std::string wholePng(std::uint32_t width, std::uint32_t height, const std::string& before = "") {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  appendBigEndian(header, width);
  appendBigEndian(header, height);
  header += std::string("\x08\x02\x00\x00\x00", 5);
  appendPngChunk(png, "IHDR", header);
  png += before;
  appendPngChunk(png, "IDAT", std::string("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11));
  appendPngChunk(png, "IEND", "");
  return png;
}

// An animation control chunk announcing `frames` frames, played once.
inline std::string animationControl(std::uint32_t frames) {
  std::string data;
  appendBigEndian(data, frames);
  appendBigEndian(data, 0);
  std::string chunk;
  appendPngChunk(chunk, "acTL", data);
  return chunk;
}

// The frame header of jpegHeader completed with three components, a scan over them whose
// entropy-coded data holds a stuffed 0xFF and a restart marker, and the end-of-image marker.
inline std::string wholeJpeg(std::uint64_t width, std::uint64_t height) {
  std::string jpeg = jpegHeader(width, height);
  jpeg += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  jpeg += std::string("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 14);
  jpeg += std::string("\x12\x34\xFF\x00\x56\xFF\xD0\x78\x9A", 9);
  jpeg += std::string("\xFF\xD9", 2);
  return jpeg;
}

// A RIFF/WEBP file holding `chunks` (each already framed).
inline std::string webpFile(const std::string& chunks) {
  std::string out("RIFF");
  appendLittleEndian(out, 4 + chunks.size(), 4);
  out += "WEBP";
  out += chunks;
  return out;
}

// One chunk, padded to an even size.
inline std::string webpChunk(std::string_view type, std::string_view payload) {
  std::string out(type);
  appendLittleEndian(out, payload.size(), 4);
  out += payload;
  if (payload.size() % 2 == 1) out.push_back('\0');
  return out;
}

// The extended header's chunk with `flags` and a canvas of `width` × `height`.
inline std::string webpExtendedChunk(std::uint8_t flags, std::uint64_t width, std::uint64_t height) {
  std::string payload(1, static_cast<char>(flags));
  payload += std::string(3, '\0');
  appendLittleEndian(payload, width - 1, 3);
  appendLittleEndian(payload, height - 1, 3);
  return webpChunk("VP8X", payload);
}

// A lossy key frame's bitstream chunk of `width` × `height`.
inline std::string webpLossyChunk(std::uint64_t width, std::uint64_t height) {
  std::string payload("\x50\x02\x00\x9d\x01\x2a", 6);
  appendLittleEndian(payload, width, 2);
  appendLittleEndian(payload, height, 2);
  return webpChunk("VP8 ", payload);
}

}  // namespace halvo::test
