/*
 * Decides whether a ringing call may be offered at a given moment and gives the call its text
 * identity, the room identifier joined to the start time. The start time goes through a local
 * formatter that writes the shortest round-trip decimal and picks fixed or exponent notation by
 * magnitude.
 */
#include "app/calls/halvo_incoming_call.h"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "base/text.h"
#include "shared/native_open_target.h"

namespace halvo {
namespace {

// 2^53: the largest magnitude below which every integer is a double of its own, and from which
// the text of a double switches to an exponent.
constexpr double kExponentFrom = 9'007'199'254'740'992.0;
constexpr double kExponentBelow = 1e-4;

std::string doubleText(double value) {
  std::array<char, 64> buffer{};
  const double magnitude = std::fabs(value);
  // Zero and finite magnitudes from 1e-4 up to 2^53 are written fixed, everything else with an
  // exponent. For example, 1700000000000 gives "1700000000000" and then "1700000000000.0", while
  // 0.00005 gives "5e-05".
  const bool plain = std::isfinite(value) && (magnitude == 0 || (magnitude >= kExponentBelow && magnitude < kExponentFrom));
  const auto format = plain ? std::chars_format::fixed : std::chars_format::scientific;
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format);
  if (error != std::errc()) throw std::logic_error("a double does not fit its text buffer");
  std::string text(buffer.data(), end);
  if (plain && text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

bool HalvoIncomingCall::isValid(double nowMilliseconds) const {
  if (!NativeOpenTarget::isValid("call", roomId)) return false;
  if (!NativeOpenTarget::isValid("call", channelId)) return false;
  if (!std::isfinite(startedAt)) return false;
  // This is an exact comparison: a startedAt of 1000 needs an expiresAt of exactly 61000.
  if (expiresAt != startedAt + kRingMilliseconds) return false;
  if (startedAt > nowMilliseconds) return false;
  if (!(expiresAt > nowMilliseconds)) return false;
  if (callerName.empty()) return false;
  return userPerceivedLength(callerName) <= kMaxCallerNameLength;
}

std::string HalvoIncomingCall::id() const { return roomId + ":" + doubleText(startedAt); }

}  // namespace halvo
