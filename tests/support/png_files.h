#pragma once

// Image files for the tests that decode: real PNG files made here, so that an image's size and
// content are exactly what a test needs, and the fixture files. Compression goes through GIO's
// zlib converter, so only tests that link GLib (integration and GUI tests) include this.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/glib_ptr.h"
#include "support/png_bytes.h"

namespace halvo::test {

// Compresses `rowCount` rows, each from `row(y)`, as one zlib stream without holding the whole
// uncompressed image: a huge image is hundreds of megabytes before compression.
inline std::string zlibRows(std::uint32_t rowCount, const std::function<std::string(std::uint32_t)>& row) {
  const auto compressor = GObjectPtr<GZlibCompressor>::adopt(g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 9));
  std::string out;
  std::vector<char> buffer(256 * 1024);
  const auto feed = [&](std::string_view input, bool last) {
    while (true) {
      gsize read = 0;
      gsize written = 0;
      GError* raw = nullptr;
      const auto result = g_converter_convert(G_CONVERTER(compressor.get()), input.data(), input.size(),
                                              buffer.data(), buffer.size(),
                                              last ? G_CONVERTER_INPUT_AT_END : G_CONVERTER_NO_FLAGS, &read,
                                              &written, &raw);
      const GErrorPtr error(raw);
      EXPECT_NE(result, G_CONVERTER_ERROR) << (error ? error->message : "");
      out.append(buffer.data(), written);
      input.remove_prefix(read);
      if (result == G_CONVERTER_ERROR || result == G_CONVERTER_FINISHED) return;
      if (!last && input.empty()) return;
    }
  };
  for (std::uint32_t y = 0; y < rowCount; ++y) feed(row(y), false);
  feed({}, true);
  return out;
}

// A PNG of `width` × `height` whose row y (without its filter byte) is `row(y)`. `before` holds
// chunks (already framed) that go between IHDR and IDAT.
inline std::string pngFile(std::uint32_t width, std::uint32_t height, std::uint8_t bitDepth, std::uint8_t colourType,
                           const std::function<std::string(std::uint32_t)>& row, const std::string& before = "") {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  appendBigEndian(header, width);
  appendBigEndian(header, height);
  header += std::string{static_cast<char>(bitDepth), static_cast<char>(colourType), 0, 0, 0};
  appendPngChunk(png, "IHDR", header);
  png += before;
  appendPngChunk(png, "IDAT", zlibRows(height, [&](std::uint32_t y) { return std::string(1, '\0') + row(y); }));
  appendPngChunk(png, "IEND", "");
  return png;
}

// An APNG's animation control chunk: two frames, played once. Placed before IDAT, it makes a PNG
// animated.
inline std::string twoFrameAnimationControl() {
  std::string data;
  appendBigEndian(data, 2);
  appendBigEndian(data, 0);
  std::string chunk;
  appendPngChunk(chunk, "acTL", data);
  return chunk;
}

// The bytes of an image file under tests/fixtures/images.
inline std::string fixtureImage(const char* name) {
  const auto path = std::filesystem::path(HALVO_SOURCE_DIR) / "tests" / "fixtures" / "images" / name;
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.good()) << path;
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace halvo::test
