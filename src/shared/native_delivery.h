#pragma once

#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "shared/halvo_identity.h"

namespace halvo {

// The payload of a remote notification, carried as top-level keys of the notification's user info:
// which delivery it is, whom it is addressed to and until when it may be resolved or previewed.
struct NativeDelivery {
  // The whole user info, written as compact JSON, may take at most this many bytes. The bound keeps
  // an oversized payload (which the push layer would never send) from being decoded at all.
  static constexpr std::size_t kMaxUserInfoBytes = 4096;

  Uuid deliveryId;
  HalvoIdentity account;
  double expiresAt = 0;  // ms since 1970

  friend bool operator==(const NativeDelivery&, const NativeDelivery&) = default;

  // The delivery in a notification's user info, or none when the user info cannot be written as
  // JSON, takes more than kMaxUserInfoBytes as serializePlain writes it (every key counts, the
  // push layer's own included), does not decode, or has a non-finite expiry. The account and the
  // time window are the caller's to check. Never throws.
  static std::optional<NativeDelivery> fromUserInfo(const nlohmann::json& userInfo);

  nlohmann::json toJson() const;
  // Throws DecodingError on a missing or mistyped field; the delivery identifier is read in either
  // letter case and written in upper case.
  static NativeDelivery fromJson(const nlohmann::json& json);
};

}  // namespace halvo
