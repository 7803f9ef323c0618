#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvo {

// A thing in the web application that a notification, a call or a deep link opens.
struct NativeOpenTarget {
  // The identifier's bound in UTF-8 bytes; its characters are the web application's business.
  static constexpr std::size_t kMaxIdBytes = 2048;

  std::string kind;  // "message", "call" or "event"
  std::string id;

  friend bool operator==(const NativeOpenTarget&, const NativeOpenTarget&) = default;

  // The kind is exactly one of the three words (case-sensitive) and the identifier is not empty
  // and holds at most kMaxIdBytes. Callers apply it to loose strings before they build or open a
  // target.
  static bool isValid(std::string_view kind, std::string_view id);

  nlohmann::json toJson() const;
  // Throws DecodingError on a missing or mistyped field. Validity is not checked here.
  static NativeOpenTarget fromJson(const nlohmann::json& json);
};

}  // namespace halvo
