/*
 * Maps the shared installation record and its device and operation parts to JSON objects and back,
 * using the checked readers of base/json.h. Each nested part is built through its own fromJson, so
 * a fault at any depth ends the whole decode with an exception. encode and decode join this
 * mapping to the stored bytes.
 */
#include "shared/installation_state.h"

#include "base/json.h"

namespace halvo {

// The platform word is written as held; it is not replaced by kPlatform.
nlohmann::json RenewalDevice::toJson() const {
  return nlohmann::json{{"deviceId", deviceId}, {"bundleId", bundleId}, {"platform", platform}};
}

RenewalDevice RenewalDevice::fromJson(const nlohmann::json& json) {
  RenewalDevice device;
  device.deviceId = requireString(json, "deviceId");
  device.bundleId = requireString(json, "bundleId");
  // Any string is accepted here; nothing compares it with kPlatform.
  device.platform = requireString(json, "platform");
  return device;
}

nlohmann::json RenewalOperation::toJson() const {
  return nlohmann::json{{"requestId", requestId}, {"credential", credential}};
}

RenewalOperation RenewalOperation::fromJson(const nlohmann::json& json) {
  RenewalOperation operation;
  operation.requestId = requireString(json, "requestId");
  operation.credential = requireString(json, "credential");
  return operation;
}

nlohmann::json InstallationState::toJson() const {
  nlohmann::json json{
      {"epoch", uuidJson(epoch)},    {"origin", origin},     {"device", device.toJson()},
      {"session", session.toJson()}, {"previews", previews},
  };
  // Written only when present, as a nested object, so no null ever appears for it.
  if (pending) json["pending"] = pending->toJson();
  putOptional(json, "retryAfter", retryAfter);
  putOptional(json, "revoking", revoking);
  if (revokeOperation) json["revokeOperation"] = revokeOperation->toJson();
  return json;
}

InstallationState InstallationState::fromJson(const nlohmann::json& json) {
  InstallationState state;
  state.epoch = requireUuid(json, "epoch");
  state.origin = requireString(json, "origin");
  state.device = RenewalDevice::fromJson(requireObject(json, "device"));
  state.session = NativeSession::fromJson(requireObject(json, "session"));
  state.previews = requireBool(json, "previews");
  // A present non-object value is left to optionalObject; only an object yields an operation.
  if (const auto pending = optionalObject(json, "pending")) {
    state.pending = RenewalOperation::fromJson(*pending);
  }
  state.retryAfter = optionalDouble(json, "retryAfter");
  state.revoking = optionalBool(json, "revoking");
  if (const auto operation = optionalObject(json, "revokeOperation")) {
    state.revokeOperation = RenewalOperation::fromJson(*operation);
  }
  return state;
}

std::string InstallationState::encode() const { return serializePlain(toJson()); }

// Text that is not JSON and JSON of the wrong shape both throw, through parseJson or fromJson.
InstallationState InstallationState::decode(std::string_view bytes) { return fromJson(parseJson(bytes)); }

}  // namespace halvo
