/*
 * Builds PNG framing: big-endian integers, and chunks whose CRC-32 comes from a lookup table
 * computed once on first use.
 */
#include "support/png_bytes.h"

#include <array>

namespace halvo::test {

namespace {

std::uint32_t crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
    return entries;
  }();
  std::uint32_t c = 0xFFFFFFFFU;
  for (const char byte : bytes) c = table[(c ^ static_cast<std::uint8_t>(byte)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFU;
}

}  // namespace

// Most significant byte first: 13 becomes 00 00 00 0D.
void appendBigEndian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The length counts only the data, and the CRC covers type and data but not the length: an empty
// IEND gives 00 00 00 00, then IEND, then its CRC.
void appendPngChunk(std::string& png, std::string_view type, std::string_view data) {
  appendBigEndian(png, static_cast<std::uint32_t>(data.size()));
  std::string typed(type);
  typed.append(data);
  png.append(typed);
  appendBigEndian(png, crc32(typed));
}

}  // namespace halvo::test
