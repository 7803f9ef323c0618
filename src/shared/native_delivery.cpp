#include "shared/native_delivery.h"

#include <cmath>
#include <exception>
#include <string>

#include "base/json.h"

namespace halvo {

std::optional<NativeDelivery> NativeDelivery::fromUserInfo(const nlohmann::json& userInfo) {
  // Any failure here (a value the serializer cannot write, a missing field, a wrong type) means
  // the notification carries no delivery we can act on; the alert is shown as it came.
  try {
    const std::string data = serializePlain(userInfo);
    if (data.size() > kMaxUserInfoBytes) return std::nullopt;
    NativeDelivery delivery = fromJson(userInfo);
    if (!std::isfinite(delivery.expiresAt)) return std::nullopt;
    return delivery;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

nlohmann::json NativeDelivery::toJson() const {
  return nlohmann::json{
      {"deliveryId", uuidJson(deliveryId)},
      {"account", account.toJson()},
      {"expiresAt", expiresAt},
  };
}

NativeDelivery NativeDelivery::fromJson(const nlohmann::json& json) {
  NativeDelivery delivery;
  delivery.deliveryId = requireUuid(json, "deliveryId");
  delivery.account = HalvoIdentity::fromJson(requireObject(json, "account"));
  delivery.expiresAt = requireDouble(json, "expiresAt");
  return delivery;
}

}  // namespace halvo
