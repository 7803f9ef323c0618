/*
 * Converts URIs and response headers reported by the engine into the application's optional types,
 * giving none for null input, text that does not parse, or framing with no declared length.
 */
#include "platform/linux/webkit_response_gtk.h"

#include <libsoup/soup.h>

namespace halvo {

std::optional<Url> urlOfUri(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  return Url::parse(uri);
}

std::optional<std::uint64_t> declaredContentLength(WebKitURIResponse* response) {
  if (response == nullptr) return std::nullopt;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (headers == nullptr || soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
}

}  // namespace halvo
