#include "app/calls/caller_avatar.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>

#include "base/base64.h"
#include "base/text.h"
#include "base/url.h"

namespace halvo {
namespace {

constexpr std::string_view kPathPrefix = "/api/halvo/members/";
constexpr std::string_view kPathSuffix = "/avatar";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text with every "%XX" turned into its byte. None for a "%" without two hex digits after it,
// and for a result that is not UTF-8, which no decoded path or query item can be.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (text.size() - i < 3) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

// The whole text as a finite number by the C library's conversion in the C locale, whatever
// locale the program runs in: "1", "+2.5", "1e3" and "0x10" read; "", " 1", "1 ", "1,5", "inf"
// and "nan" do not.
bool readsAsFiniteNumber(const std::string& text) {
  if (text.empty()) return false;
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (cLocale == static_cast<locale_t>(nullptr)) return false;
  // Leading white space is skipped by the conversion; here it makes the value unreadable.
  const unsigned char first = static_cast<unsigned char>(text.front());
  if (first == ' ' || (first >= '\t' && first <= '\r')) return false;
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, cLocale);
  return end == text.c_str() + text.size() && std::isfinite(value);
}

bool isMemberAvatarPath(std::string_view path) {
  if (!path.starts_with(kPathPrefix) || !path.ends_with(kPathSuffix)) return false;
  if (path.size() <= kPathPrefix.size() + kPathSuffix.size()) return false;
  const std::string_view member =
      path.substr(kPathPrefix.size(), path.size() - kPathPrefix.size() - kPathSuffix.size());
  return member.find('/') == std::string_view::npos;
}

// ---- Whole-file checks ---------------------------------------------------------------------

std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

std::uint32_t littleEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i > 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i - 1]);
  return value;
}

std::uint8_t byteAt(std::string_view bytes, std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); }

// Every chunk after the signature lies within the bytes, up to and including IEND, and no
// animation control ("acTL") announces more than one frame.
bool isWholeStillPng(std::string_view bytes) {
  std::size_t pos = 8;
  while (bytes.size() - pos >= 12) {
    const std::uint32_t length = bigEndian32(bytes, pos);
    if (length > bytes.size() - pos - 12) return false;
    const std::string_view type = bytes.substr(pos + 4, 4);
    if (type == "acTL") {
      // The data begins with the number of frames.
      if (length < 8 || bigEndian32(bytes, pos + 8) != 1) return false;
    }
    if (type == "IEND") return true;
    pos += 12 + length;
  }
  return false;
}

// The segments lie within the bytes and every scan's entropy-coded data is followed by a marker,
// up to the end-of-image marker. A decoder fills whatever a cut-off file lacks with grey, and
// reports no error for it.
bool isWholeJpeg(std::string_view bytes) {
  std::size_t pos = 2;
  while (pos < bytes.size()) {
    if (byteAt(bytes, pos) != 0xFF) return false;
    while (pos < bytes.size() && byteAt(bytes, pos) == 0xFF) ++pos;  // fill bytes
    if (pos >= bytes.size()) return false;
    const std::uint8_t marker = byteAt(bytes, pos++);
    if (marker == 0xD9) return true;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0x00 || marker == 0xD8) return false;
    if (bytes.size() - pos < 2) return false;
    const std::size_t length = (static_cast<std::size_t>(byteAt(bytes, pos)) << 8) | byteAt(bytes, pos + 1);
    if (length < 2 || length > bytes.size() - pos) return false;
    pos += length;
    if (marker != 0xDA) continue;
    // Entropy-coded data: a 0xFF in it is followed by a stuffed zero or a restart marker; any
    // other byte after a 0xFF is the next marker.
    while (true) {
      if (pos >= bytes.size()) return false;
      if (byteAt(bytes, pos) != 0xFF) {
        ++pos;
        continue;
      }
      if (pos + 1 >= bytes.size()) return false;
      const std::uint8_t next = byteAt(bytes, pos + 1);
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        pos += 2;
        continue;
      }
      if (next == 0xFF) {
        ++pos;
        continue;
      }
      break;
    }
  }
  return false;
}

// The RIFF header's size fits within the bytes, every chunk lies within it, one of them is an
// image bitstream ("VP8 " or "VP8L"), and nothing announces an animation: neither the animation
// flag of "VP8X" nor an "ANIM" or "ANMF" chunk.
bool isWholeStillWebp(std::string_view bytes) {
  if (bytes.size() < 12) return false;
  const std::uint32_t riffSize = littleEndian32(bytes, 4);
  if (riffSize < 4 || riffSize > bytes.size() - 8) return false;
  const std::size_t end = 8 + static_cast<std::size_t>(riffSize);
  bool hasBitstream = false;
  std::size_t pos = 12;
  while (end - pos >= 8) {
    const std::string_view type = bytes.substr(pos, 4);
    const std::uint32_t size = littleEndian32(bytes, pos + 4);
    if (size > end - pos - 8) return false;
    if (type == "ANIM" || type == "ANMF") return false;
    if (type == "VP8X" && (size < 1 || (byteAt(bytes, pos + 8) & 0x02) != 0)) return false;
    if (type == "VP8 " || type == "VP8L") hasBitstream = true;
    // Chunks are padded to an even size; the padding of the last one may be missing.
    pos += 8 + static_cast<std::size_t>(size);
    if (size % 2 == 1 && pos < end) ++pos;
  }
  return hasBitstream && pos == end;
}

bool isWholeStillImage(std::string_view bytes, ImageFormat format) {
  switch (format) {
    case ImageFormat::png:
      return isWholeStillPng(bytes);
    case ImageFormat::jpeg:
      return isWholeJpeg(bytes);
    case ImageFormat::webp:
      return isWholeStillWebp(bytes);
    case ImageFormat::gif:
    case ImageFormat::heic:
    case ImageFormat::heif:
      return false;
  }
  return false;
}

}  // namespace

bool CallerAvatar::isAcceptablePath(std::string_view path) {
  const std::optional<Url> reference = Url::parseReference(path);
  if (!reference) return false;
  if (!reference->scheme().empty() || reference->hasAuthority() || reference->fragment()) return false;

  const std::optional<std::string> decodedPath = percentDecoded(reference->path());
  if (!decodedPath || !isMemberAvatarPath(*decodedPath)) return false;

  if (!reference->query()) return false;
  const std::string& query = *reference->query();
  if (query.find('&') != std::string::npos) return false;
  const std::size_t equals = query.find('=');
  if (equals == std::string::npos) return false;
  const auto name = percentDecoded(std::string_view(query).substr(0, equals));
  const auto value = percentDecoded(std::string_view(query).substr(equals + 1));
  return name && value && *name == "v" && readsAsFiniteNumber(*value);
}

std::optional<std::string> CallerAvatar::imageBytes(const nlohmann::json& image) {
  if (!image.is_string()) return std::nullopt;
  const auto& text = image.get_ref<const std::string&>();
  if (text.size() > kMaxBase64Bytes) return std::nullopt;
  std::optional<std::string> bytes = decodeStrictBase64(text);
  if (!bytes || bytes->empty() || bytes->size() > kMaxImageBytes) return std::nullopt;
  return bytes;
}

std::optional<CallerAvatar::Inspection> CallerAvatar::inspect(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxImageBytes) return std::nullopt;
  const std::optional<ImageFormat> format = recognizeImageFormat(bytes);
  if (!format) return std::nullopt;
  if (*format != ImageFormat::png && *format != ImageFormat::jpeg && *format != ImageFormat::webp) {
    return std::nullopt;
  }
  const std::optional<ImagePixelSize> size = readImagePixelSize(bytes, *format);
  if (!size || size->width < 1 || size->height < 1 || size->width > kMaxSide || size->height > kMaxSide) {
    return std::nullopt;
  }
  if (!isWholeStillImage(bytes, *format)) return std::nullopt;
  return Inspection{*format, *size};
}

}  // namespace halvo
