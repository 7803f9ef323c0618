#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/image_decoder.h"
#include "shared/image_sniffer.h"

namespace halvo {

// The native checks on a caller's picture: the path the page may fetch, the picture's bytes in
// the page's answer, and what those bytes must be before any decoder sees them.
struct CallerAvatar {
  // The picture's bytes, on both sides of the page.
  static constexpr std::size_t kMaxImageBytes = 262'144;
  // The base64 length of kMaxImageBytes.
  static constexpr std::size_t kMaxBase64Bytes = 349'528;
  // Pixels a side, as the header declares them and as the decoder reads them.
  static constexpr std::uint32_t kMaxSide = 4'096;
  // The longest side of the picture shown.
  static constexpr int kThumbnailSide = 128;

  // A relative reference without scheme, authority or fragment whose percent-decoded path is
  // "/api/halvo/members/" + a member id without "/" + "/avatar", and whose query is exactly one
  // item "v" with a value that reads in full as a finite number in the C locale.
  static bool isAcceptablePath(std::string_view path);

  // The picture's bytes from the "image" member of the page's answer: a string of at most
  // kMaxBase64Bytes that is strict standard base64 of 1 to kMaxImageBytes bytes.
  static std::optional<std::string> imageBytes(const nlohmann::json& image);

  struct Inspection {
    ImageFormat format;
    ImagePixelSize size;
  };

  // Our own reading of the bytes, done before any decoder sees them: 1 to kMaxImageBytes bytes;
  // a PNG, JPEG or WebP by its magic bytes; sides of 1 to kMaxSide pixels in the header; a still
  // image (no animation control in a PNG, no animation flag or frames in a WebP); and a file that
  // is whole: a PNG's chunks up to IEND, a JPEG's segments and scans up to its end marker, a
  // WebP's chunks within the size its RIFF header declares.
  static std::optional<Inspection> inspect(std::string_view bytes);
};

}  // namespace halvo
