/*
 * Gives each TransportError kind a fixed message for what(), keeping the platform's own text as
 * detail, and finds response headers by name regardless of ASCII case.
 */
#include "platform/http_transport.h"

#include <algorithm>
#include <cctype>

namespace halvo {

namespace {

const char* describe(TransportError::Kind kind) {
  // `other`, and any value outside the enum, falls through to the generic message below.
  switch (kind) {
    case TransportError::Kind::timeout:
      return "The request timed out.";
    case TransportError::Kind::cancelled:
      return "The request was cancelled.";
    case TransportError::Kind::tls:
      return "A secure connection to the server could not be made.";
    case TransportError::Kind::connect:
      return "Could not connect to the server.";
    case TransportError::Kind::other:
      break;
  }
  return "The network connection failed.";
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Sizes are compared first so std::equal never reads past `b`; chars go through unsigned char
  // because std::tolower needs non-negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

TransportError::TransportError(Kind kind, std::string detail)
    : std::runtime_error(describe(kind)), kind_(kind), detail_(std::move(detail)) {}

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // When a name repeats, the first matching header wins.
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace halvo
