#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "shared/native_session.h"

namespace halvo {

// The device part of every renewal and revoke request.
struct RenewalDevice {
  // The server knows this platform word only; it stays until the server learns another.
  static constexpr std::string_view kPlatform = "macos";

  std::string deviceId;
  std::string bundleId;
  std::string platform;

  friend bool operator==(const RenewalDevice&, const RenewalDevice&) = default;

  nlohmann::json toJson() const;
  // All three members are required strings; throws DecodingError otherwise.
  static RenewalDevice fromJson(const nlohmann::json& json);
};

// A refresh or revoke written into the record before its request is sent, so that whichever
// program renews next repeats it with the same request identifier and credential.
struct RenewalOperation {
  std::string requestId;   // the lower-case text of a random UUID
  std::string credential;  // the refresh token the operation was started with

  friend bool operator==(const RenewalOperation&, const RenewalOperation&) = default;

  nlohmann::json toJson() const;
  // Both members are required strings; throws DecodingError otherwise.
  static RenewalOperation fromJson(const nlohmann::json& json);
};

// The installation record that both programs share through the keychain: this device's renewable
// session and what is needed to renew or revoke it, including an operation under way.
struct InstallationState {
  Uuid epoch;
  std::string origin;
  RenewalDevice device;
  NativeSession session;
  bool previews = false;
  std::optional<RenewalOperation> pending;
  std::optional<double> retryAfter;  // ms since 1970
  std::optional<bool> revoking;
  std::optional<RenewalOperation> revokeOperation;

  friend bool operator==(const InstallationState&, const InstallationState&) = default;

  // Absent optionals are left out; the epoch is written as upper-case UUID text.
  nlohmann::json toJson() const;
  // A missing or null optional reads as absent, unknown keys are ignored and the epoch is read in
  // either letter case. Throws DecodingError on a missing or mistyped field.
  static InstallationState fromJson(const nlohmann::json& json);

  // The stored bytes: compact JSON. Throws std::invalid_argument for what JSON cannot hold (a
  // non-finite time, text that is not UTF-8), so that no damaged record is ever written.
  std::string encode() const;
  // Throws DecodingError when the bytes are not the JSON of a record.
  static InstallationState decode(std::string_view bytes);
};

}  // namespace halvo
