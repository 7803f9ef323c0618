#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <optional>

#include "base/url.h"

namespace halvo {

// A URI the engine reports, as a URL; none for none or for text that does not read as one.
std::optional<Url> urlOfUri(const char* uri);

// The length an answer declares in its framing; none when it declares none (chunked, or no
// length at all). The engine itself reports a missing length as 0, which a real empty answer
// also has.
std::optional<std::uint64_t> declaredContentLength(WebKitURIResponse* response);

}  // namespace halvo
