/*
 * Maps an identity to and from a JSON object of two string keys, whose compact text is also its
 * request header value.
 */
#include "shared/halvo_identity.h"

#include "base/json.h"

namespace halvo {

nlohmann::json HalvoIdentity::toJson() const {
  return nlohmann::json{{"id", id}, {"workspaceId", workspaceId}};
}

HalvoIdentity HalvoIdentity::fromJson(const nlohmann::json& json) {
  return HalvoIdentity{requireString(json, "id"), requireString(json, "workspaceId")};
}

// Built from toJson, so the header carries the same two keys that fromJson requires.
std::string HalvoIdentity::headerValue() const { return serializePlain(toJson()); }

}  // namespace halvo
