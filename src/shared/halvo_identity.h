#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace halvo {

// Who is signed in: the user and the workspace. Both the native session and the notification
// payload carry one, and a request names the account it acts for with the same value.
struct HalvoIdentity {
  std::string id;
  std::string workspaceId;

  // Exact comparison of both strings: no case folding, no trimming.
  friend bool operator==(const HalvoIdentity&, const HalvoIdentity&) = default;

  nlohmann::json toJson() const;
  // Throws DecodingError when `json` is not an object or either field is missing or not a string.
  static HalvoIdentity fromJson(const nlohmann::json& json);

  // The value of the "X-Halvo-Identity" request header: the compact JSON object as the plain
  // serializer writes it. Throws std::invalid_argument when a field is not UTF-8 text. JSON
  // escapes every control character, so the value never breaks a header line.
  std::string headerValue() const;

  static constexpr const char* kHeaderName = "X-Halvo-Identity";
};

}  // namespace halvo
