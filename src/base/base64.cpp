/*
 * Decodes standard base64 four characters at a time: each character gives six bits, and the 24
 * bits of a group give three bytes. Lengths not divisible by four fail, and an empty input yields
 * an empty string.
 */
#include "base/base64.h"

#include <cstddef>
#include <cstdint>

namespace halvo {
namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decodeStrictBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    std::size_t padding = 0;
    // Padding is looked for only in the final group: one '=' yields two bytes, two yield one, and
    // '=' anywhere else fails in base64Value.
    if (last && text[group + 3] == '=') padding = text[group + 2] == '=' ? 2 : 1;
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      int value = 0;
      if (i < 4 - padding) {
        value = base64Value(text[group + i]);
        if (value < 0) return std::nullopt;
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
    }
    bytes.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (padding < 2) bytes.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) bytes.push_back(static_cast<char>(bits & 0xFF));
  }
  return bytes;
}

}  // namespace halvo
