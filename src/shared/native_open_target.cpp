/*
 * Checks and converts what a notification or link opens. Decoding never validates, so a decoded
 * target must still pass isValid.
 */
#include "shared/native_open_target.h"

#include "base/json.h"

namespace halvo {

bool NativeOpenTarget::isValid(std::string_view kind, std::string_view id) {
  if (kind != "message" && kind != "call" && kind != "event") return false;
  // Bytes are counted: 2048 passes, 2049 fails.
  return !id.empty() && id.size() <= kMaxIdBytes;
}

nlohmann::json NativeOpenTarget::toJson() const {
  return nlohmann::json{{"kind", kind}, {"id", id}};
}

NativeOpenTarget NativeOpenTarget::fromJson(const nlohmann::json& json) {
  return NativeOpenTarget{requireString(json, "kind"), requireString(json, "id")};
}

}  // namespace halvo
