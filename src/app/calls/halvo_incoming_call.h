#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace halvo {

// One ringing call as the application offers it. Times are milliseconds since 1970.
struct HalvoIncomingCall {
  // A call rings for exactly this long: expiresAt is always startedAt plus this.
  static constexpr double kRingMilliseconds = 60'000;
  // In user-perceived characters.
  static constexpr std::size_t kMaxCallerNameLength = 120;

  std::string roomId;
  // The direct channel the call belongs to: accepting the call opens this as a target of kind
  // "call".
  std::string channelId;
  std::string callerName;
  double startedAt = 0;
  double expiresAt = 0;
  // Relative path of the caller's picture on the web application.
  std::optional<std::string> callerAvatarPath;

  // All six fields: the strings exactly, the times numerically (a NaN equals nothing).
  friend bool operator==(const HalvoIncomingCall&, const HalvoIncomingCall&) = default;

  // Whether the call may be offered at `nowMilliseconds`: both identifiers pass the open-target
  // test for kind "call", the start is finite, the ring is exactly kRingMilliseconds long, it has
  // started and not yet ended (an end equal to now has passed), and the caller's name holds 1 to
  // kMaxCallerNameLength characters.
  bool isValid(double nowMilliseconds) const;

  // The call's identity and its dismissal key: roomId, ":", then startedAt as the shortest
  // decimal text that reads back to the same double, with ".0" after an integral value written
  // without an exponent (magnitudes from 1e-4 up to 2^53 are written without one).
  std::string id() const;
};

}  // namespace halvo
