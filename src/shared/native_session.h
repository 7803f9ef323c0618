#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/uuid.h"
#include "shared/halvo_identity.h"

namespace halvo {

// The credential that renews an installation's device session without the web sign-in. The
// validity rule checks its shape only; `isUsable` adds the clock.
struct InstallationRenewal {
  // The only renewal protocol this client speaks; the renewal client, the stored installation
  // record and the link script all send or expect this exact text.
  static constexpr std::string_view kRenewalProtocol = "halvo-installation-renewal-v1";

  // The refresh token is measured in UTF-8 bytes, since the server limits what it stores.
  static constexpr std::size_t kMinRefreshTokenBytes = 32;
  static constexpr std::size_t kMaxRefreshTokenBytes = 4096;

  std::string protocol;
  Uuid installationId;
  std::string refreshToken;
  double idleExpiresAt = 0;      // ms since 1970
  double absoluteExpiresAt = 0;  // ms since 1970
  double refreshAfter = 0;       // ms since 1970

  friend bool operator==(const InstallationRenewal&, const InstallationRenewal&) = default;

  // The known protocol, a refresh token of 32 to 4096 UTF-8 bytes without white space, finite
  // times and 0 < idleExpiresAt <= absoluteExpiresAt. The installation identifier is not examined.
  bool isValid() const;

  // Whether a session's renewal can still be used: there is one, it is valid, and the earlier of
  // its two lapse times lies strictly after now (a lapse time equal to now has passed).
  static bool isUsable(const std::optional<InstallationRenewal>& renewal, const Clock& clock);

  // Non-finite times are kept in the value; serializePlain refuses to write them.
  nlohmann::json toJson() const;
  // Throws DecodingError on a missing or mistyped field; the installation identifier is read in
  // either letter case and written in upper case.
  static InstallationRenewal fromJson(const nlohmann::json& json);
};

// The server's device session: the bearer token of the native API, the account it belongs to and,
// when the server offers it, the credential that renews it.
struct NativeSession {
  // What the server can deliver for this device session.
  struct Capabilities {
    bool push = false;
    bool voip = false;
    bool nativeCalls = false;

    friend bool operator==(const Capabilities&, const Capabilities&) = default;

    nlohmann::json toJson() const;
    // All three members are required JSON Booleans.
    static Capabilities fromJson(const nlohmann::json& json);
  };

  // The token is measured in user-perceived characters, as people and the server's form count it.
  static constexpr std::size_t kMinTokenLength = 32;
  static constexpr std::size_t kMaxTokenLength = 4096;

  std::optional<InstallationRenewal> renewal;
  std::string token;
  HalvoIdentity identity;
  double expiresAt = 0;  // ms since 1970, when `token` expires
  Capabilities capabilities;

  friend bool operator==(const NativeSession&, const NativeSession&) = default;

  // The session's shape: a token of 32 to 4096 user-perceived characters without white space, a
  // non-empty user and workspace, and an expiry greater than zero and finite. The clock plays no
  // part, and neither does the renewal.
  bool isValid() const;

  // An absent renewal is left out (no null is written).
  nlohmann::json toJson() const;
  // Throws DecodingError on a missing or mistyped field. An absent or null "renewal" reads as no
  // renewal; keys that are not fields are ignored.
  static NativeSession fromJson(const nlohmann::json& json);
};

}  // namespace halvo
