#pragma once

#include <nlohmann/json.hpp>

namespace halvo {

// The native API's plain acknowledgement, {"ok": true}. The native session owner exposes it as
// NativeAPI::OK.
struct NativeApiOk {
  bool ok = true;

  friend bool operator==(const NativeApiOk&, const NativeApiOk&) = default;

  nlohmann::json toJson() const;
  // Throws DecodingError when "ok" is missing or not a Boolean, and
  // NativeServiceError::invalidResponse() when it is false: a server that answers without
  // acknowledging has not done what was asked. A decoded value therefore always has ok true.
  // Other members are ignored.
  static NativeApiOk fromJson(const nlohmann::json& json);
};

}  // namespace halvo
