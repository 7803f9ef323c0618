/*
 * Checks and encodes the device session and its renewal credential. isValid judges shape alone;
 * isUsable adds the clock on top of the renewal's own isValid. The JSON mapping nests the renewal
 * and capabilities objects inside the session object.
 */
#include "shared/native_session.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/text.h"

namespace halvo {

bool InstallationRenewal::isValid() const {
  if (protocol != kRenewalProtocol) return false;
  // Both bounds are inclusive: a token of 32 or 4096 bytes passes, 31 or 4097 fails. The length
  // test comes first, so an oversized token is refused before it is scanned for white space.
  if (refreshToken.size() < kMinRefreshTokenBytes || refreshToken.size() > kMaxRefreshTokenBytes) {
    return false;
  }
  if (containsWhitespace(refreshToken)) return false;
  // refreshAfter is compared with nothing below, so only this test keeps a NaN or infinite value
  // out.
  if (!std::isfinite(idleExpiresAt) || !std::isfinite(absoluteExpiresAt) ||
      !std::isfinite(refreshAfter)) {
    return false;
  }
  // For example, idle 1000 with absolute 1000 passes, while idle 0 or idle 2000 with absolute 1000
  // fails.
  return idleExpiresAt > 0 && idleExpiresAt <= absoluteExpiresAt;
}

bool InstallationRenewal::isUsable(const std::optional<InstallationRenewal>& renewal,
                                   const Clock& clock) {
  if (!renewal || !renewal->isValid()) return false;
  // After isValid, idle never exceeds absolute, so this is the idle lapse. Now 5000 with idle 5000
  // gives false.
  const double lapse = std::min(renewal->idleExpiresAt, renewal->absoluteExpiresAt);
  return lapse > clock.nowMilliseconds();
}

nlohmann::json InstallationRenewal::toJson() const {
  return nlohmann::json{
      {"protocol", protocol},
      {"installationId", uuidJson(installationId)},
      {"refreshToken", refreshToken},
      {"idleExpiresAt", idleExpiresAt},
      {"absoluteExpiresAt", absoluteExpiresAt},
      {"refreshAfter", refreshAfter},
  };
}

InstallationRenewal InstallationRenewal::fromJson(const nlohmann::json& json) {
  InstallationRenewal renewal;
  renewal.protocol = requireString(json, "protocol");
  renewal.installationId = requireUuid(json, "installationId");
  renewal.refreshToken = requireString(json, "refreshToken");
  renewal.idleExpiresAt = requireDouble(json, "idleExpiresAt");
  renewal.absoluteExpiresAt = requireDouble(json, "absoluteExpiresAt");
  renewal.refreshAfter = requireDouble(json, "refreshAfter");
  return renewal;
}

nlohmann::json NativeSession::Capabilities::toJson() const {
  return nlohmann::json{{"push", push}, {"voip", voip}, {"nativeCalls", nativeCalls}};
}

NativeSession::Capabilities NativeSession::Capabilities::fromJson(const nlohmann::json& json) {
  Capabilities capabilities;
  capabilities.push = requireBool(json, "push");
  capabilities.voip = requireBool(json, "voip");
  capabilities.nativeCalls = requireBool(json, "nativeCalls");
  return capabilities;
}

bool NativeSession::isValid() const {
  // The cheap checks come first: counting grapheme clusters walks the whole token.
  if (identity.id.empty() || identity.workspaceId.empty()) return false;
  // The negated comparison also refuses NaN, since every comparison with NaN is false.
  if (!(expiresAt > 0) || !std::isfinite(expiresAt)) return false;
  // Every user-perceived character takes at least one byte, so a shorter text cannot reach the
  // minimum.
  if (token.size() < kMinTokenLength || containsWhitespace(token)) return false;
  // A multi-byte character counts once, so a text of 40 bytes may hold fewer than 32 characters
  // and fail here.
  const std::size_t length = userPerceivedLength(token);
  return length >= kMinTokenLength && length <= kMaxTokenLength;
}

nlohmann::json NativeSession::toJson() const {
  nlohmann::json json{
      {"token", token},
      {"identity", identity.toJson()},
      {"expiresAt", expiresAt},
      {"capabilities", capabilities.toJson()},
  };
  if (renewal) json["renewal"] = renewal->toJson();
  return json;
}

NativeSession NativeSession::fromJson(const nlohmann::json& json) {
  NativeSession session;
  // The renewal is read first, so a broken renewal throws before the token is looked at.
  if (const std::optional<nlohmann::json> renewal = optionalObject(json, "renewal")) {
    session.renewal = InstallationRenewal::fromJson(*renewal);
  }
  session.token = requireString(json, "token");
  session.identity = HalvoIdentity::fromJson(requireObject(json, "identity"));
  session.expiresAt = requireDouble(json, "expiresAt");
  session.capabilities = Capabilities::fromJson(requireObject(json, "capabilities"));
  return session;
}

}  // namespace halvo
