/*
 * Checks three pure rules of HalvoIncomingCall against the fixed time kNow. isValid accepts a call
 * only while it rings and its fields stay in bounds. Equality covers all six fields, and id turns
 * the room and start time into text.
 */
#include "app/calls/halvo_incoming_call.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace halvo {
namespace {

constexpr double kNow = 1'800'000'000'000.0;

HalvoIncomingCall aCall() {
  // Started one second before kNow and expiring 59 s after it, a span of exactly 60,000 ms, which
  // is the only span isValid accepts.
  return HalvoIncomingCall{"room-1", "channel-1", "Ada Byron", kNow - 1'000, kNow + 59'000, std::nullopt};
}

std::string repeated(const std::string& piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(HalvoIncomingCall, IsValidOnlyWhileItRingsWithSaneFields) {
  const struct {
    const char* name;
    void (*change)(HalvoIncomingCall&);
    bool valid;
  } cases[] = {
      {"a ringing call", [](HalvoIncomingCall&) {}, true},
      {"empty room", [](HalvoIncomingCall& c) { c.roomId.clear(); }, false},
      {"room of 2,048 bytes", [](HalvoIncomingCall& c) { c.roomId = std::string(2048, 'r'); }, true},
      {"room of 2,049 bytes", [](HalvoIncomingCall& c) { c.roomId = std::string(2049, 'r'); }, false},
      {"empty channel", [](HalvoIncomingCall& c) { c.channelId.clear(); }, false},
      {"channel of 2,049 bytes", [](HalvoIncomingCall& c) { c.channelId = std::string(2049, 'c'); }, false},
      {"start NaN", [](HalvoIncomingCall& c) { c.startedAt = c.expiresAt = std::numeric_limits<double>::quiet_NaN(); }, false},
      {"start infinite",
       [](HalvoIncomingCall& c) { c.startedAt = c.expiresAt = -std::numeric_limits<double>::infinity(); }, false},
      {"ring a millisecond short", [](HalvoIncomingCall& c) { c.expiresAt -= 1; }, false},
      {"ring a millisecond long", [](HalvoIncomingCall& c) { c.expiresAt += 1; }, false},
      {"starts now", [](HalvoIncomingCall& c) { c.startedAt = kNow; c.expiresAt = kNow + 60'000; }, true},
      {"starts a millisecond from now", [](HalvoIncomingCall& c) { c.startedAt = kNow + 1; c.expiresAt = kNow + 60'001; },
       false},
      {"ring ends now", [](HalvoIncomingCall& c) { c.startedAt = kNow - 60'000; c.expiresAt = kNow; }, false},
      {"ring ends a millisecond from now",
       [](HalvoIncomingCall& c) { c.startedAt = kNow - 59'999; c.expiresAt = kNow + 1; }, true},
      {"empty name", [](HalvoIncomingCall& c) { c.callerName.clear(); }, false},
      {"white space name", [](HalvoIncomingCall& c) { c.callerName = " "; }, true},
      {"name of 120 characters", [](HalvoIncomingCall& c) { c.callerName = std::string(120, 'n'); }, true},
      {"name of 121 characters", [](HalvoIncomingCall& c) { c.callerName = std::string(121, 'n'); }, false},
      // Each flag is one character of eight bytes and four UTF-16 units.
      {"name of 120 flags", [](HalvoIncomingCall& c) { c.callerName = repeated("\U0001F1EB\U0001F1F7", 120); }, true},
      {"name of 121 flags", [](HalvoIncomingCall& c) { c.callerName = repeated("\U0001F1EB\U0001F1F7", 121); }, false},
      // What a page's cut inside a surrogate pair comes back as.
      {"name ending in a replacement character", [](HalvoIncomingCall& c) { c.callerName = "Ada \xEF\xBF\xBD"; }, true},
  };
  // Taken together, the cases require these rules. Room and channel are non-empty, and a
  // 2,049-byte room or channel is refused. Start and expiry are finite, and expiry is exactly
  // 60,000 ms after start. startedAt <= now < expiresAt, so a call starting now rings and one
  // ending now does not. The caller name is non-empty and at most 120 characters. That limit
  // counts characters: 120 flags are 960 bytes and 480 UTF-16 units, yet they pass.
  for (const auto& c : cases) {
    HalvoIncomingCall call = aCall();
    c.change(call);
    EXPECT_EQ(call.isValid(kNow), c.valid) << c.name;
  }
}

TEST(HalvoIncomingCall, ComparesAllSixFieldsAndNoNaNEqualsItself) {
  EXPECT_EQ(aCall(), aCall());
  HalvoIncomingCall renamed = aCall();
  renamed.callerName = "Ada B.";
  EXPECT_NE(renamed, aCall());
  HalvoIncomingCall withPicture = aCall();
  withPicture.callerAvatarPath = "/api/halvo/members/m/avatar?v=1";
  EXPECT_NE(withPicture, aCall());
  HalvoIncomingCall undated = aCall();
  undated.startedAt = std::numeric_limits<double>::quiet_NaN();
  // A NaN start makes the call unequal even to itself, because the doubles are compared directly.
  EXPECT_NE(undated, undated);
}

TEST(HalvoIncomingCall, ItsIdIsTheRoomAndTheStartAsTheShortestDoubleText) {
  const struct {
    double startedAt;
    const char* id;
  } cases[] = {
      {1'800'000'000'000.0, "room-1:1800000000000.0"},
      {1'800'000'000'000.5, "room-1:1800000000000.5"},
      {0.0, "room-1:0.0"},
      {0.1, "room-1:0.1"},
      {9'007'199'254'740'991.0, "room-1:9007199254740991.0"},
      {9'007'199'254'740'992.0, "room-1:9.007199254740992e+15"},
      {1e16, "room-1:1e+16"},
      {0.00001, "room-1:1e-05"},
  };
  // Whole numbers print with a trailing .0 up to 9,007,199,254,740,991. From the next integer on,
  // and for 1e16 and 0.00001, the text switches to exponent form with a sign and at least two
  // exponent digits.
  for (const auto& c : cases) {
    HalvoIncomingCall call = aCall();
    call.startedAt = c.startedAt;
    EXPECT_EQ(call.id(), c.id) << c.startedAt;
  }
}

}  // namespace
}  // namespace halvo
