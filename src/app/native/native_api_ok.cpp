/*
 * Encodes and decodes the native API's acknowledgement; decoding accepts only a true "ok" and
 * throws otherwise.
 */
#include "app/native/native_api_ok.h"

#include "app/native/native_service_error.h"
#include "base/json.h"

namespace halvo {

nlohmann::json NativeApiOk::toJson() const { return nlohmann::json{{"ok", ok}}; }

NativeApiOk NativeApiOk::fromJson(const nlohmann::json& json) {
  if (!requireBool(json, "ok")) throw NativeServiceError::invalidResponse();
  return NativeApiOk{true};
}

}  // namespace halvo
