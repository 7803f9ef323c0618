#pragma once

#include <stdexcept>
#include <string>

namespace halvo {

// Thrown when bytes or a JSON value do not decode into the expected shape. The message names what
// failed (a field, a type), never the input itself: inputs carry tokens and other secrets that must
// not reach a log or a status line.
class DecodingError : public std::runtime_error {
 public:
  explicit DecodingError(const char* description) : std::runtime_error(description) {}
  explicit DecodingError(const std::string& description) : std::runtime_error(description) {}
};

}  // namespace halvo
