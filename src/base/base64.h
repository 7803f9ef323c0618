#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvo {

// Standard base64 (RFC 4648) with its padding, read without any tolerance: no line breaks, no
// white space, no URL-safe alphabet, no missing padding, nothing after the padding. None for
// any text that breaks one of these rules.
std::optional<std::string> decodeStrictBase64(std::string_view text);

}  // namespace halvo
