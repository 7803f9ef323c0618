/*
 * Parses a page message's text as JSON, replacing lone surrogates; any DecodingError yields no
 * body.
 */
#include "platform/web_view.h"

#include "base/decoding_error.h"
#include "base/json.h"

namespace halvo {

std::optional<nlohmann::json> PageMessage::body() const {
  try {
    return parseJsonReplacingLoneSurrogates(text);
  } catch (const DecodingError&) {
    return std::nullopt;
  }
}

}  // namespace halvo
