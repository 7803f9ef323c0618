/*
 * Tests the validity rules that NativeSession, InstallationRenewal and HalvoIdentity apply to
 * their own fields, the clock check that decides whether a renewal can still be used, and the JSON
 * decoding and encoding the session goes through. Each validity case starts from a valid value
 * built by aSession or aRenewal and changes one thing, so the outcome rests on that change alone.
 * The decoding tests show that fromJson checks shape and types but not validity, and that bad
 * input of any kind shown ends in DecodingError.
 */
#include "shared/native_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/decoding_error.h"
#include "base/json.h"
#include "shared/halvo_identity.h"

namespace halvo {
namespace {

// Non-finite inputs for the session expiry and renewal time cases.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Same helper as in the open-target tests, used here to make tokens whose byte, code point and
// character counts differ.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// A valid renewal relative to the virtual clock's default start: refreshAfter 30 s ahead, idle
// lapse 60 s ahead and absolute lapse one hour ahead, so idle lies before absolute, with a 64-byte
// token inside the 32 to 4096 byte range.
InstallationRenewal aRenewal() {
  InstallationRenewal renewal;
  renewal.protocol = "halvo-installation-renewal-v1";
  renewal.installationId = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  renewal.refreshToken = std::string(64, 'r');
  renewal.idleExpiresAt = VirtualClock::kDefaultWallMilliseconds + 60'000;
  renewal.absoluteExpiresAt = VirtualClock::kDefaultWallMilliseconds + 3'600'000;
  renewal.refreshAfter = VirtualClock::kDefaultWallMilliseconds + 30'000;
  return renewal;
}

// A valid session with a 40-character token inside the 32 to 4096 range and an expiry 15 minutes
// after the default start; the capabilities are push, voip and nativeCalls in that order, as the
// decoding test shows.
NativeSession aSession() {
  NativeSession session;
  session.token = std::string(40, 't');
  session.identity = HalvoIdentity{"user-1", "workspace-1"};
  session.expiresAt = VirtualClock::kDefaultWallMilliseconds + 900'000;
  session.capabilities = {true, false, true};
  return session;
}

// Token length is measured in user-perceived characters: a flag of two regional indicators is
// eight bytes but one character, and e plus a combining acute is three bytes but one, so the
// character count alone decides the 32 and 4096 limits. Unicode white space such as no-break
// space, ideographic space and line separator refuses the token, while the zero-width space, a
// format character, does not.
TEST(NativeSessionValidity, TokenIsCountedInUserPerceivedCharactersWithoutWhiteSpace) {
  const struct {
    const char* name;
    std::string token;
    bool valid;
  } cases[] = {
      {"31 characters", std::string(31, 'a'), false},
      {"32 characters", std::string(32, 'a'), true},
      {"4096 characters", std::string(4096, 'a'), true},
      {"4097 characters", std::string(4097, 'a'), false},
      // Many bytes but few characters: a flag is eight bytes and one character.
      {"31 flags", repeated("🇫🇷", 31), false},
      {"32 flags", repeated("🇫🇷", 32), true},
      // Combining marks join their letter: 4096 characters in 12288 bytes.
      {"4096 letters with combining acute", repeated("e\u0301", 4096), true},
      {"4097 letters with combining acute", repeated("e\u0301", 4097), false},
      {"space in the middle", std::string(20, 'a') + " " + std::string(20, 'a'), false},
      {"leading space", " " + std::string(40, 'a'), false},
      {"trailing line break", std::string(40, 'a') + "\n", false},
      {"tab", std::string(20, 'a') + "\t" + std::string(20, 'a'), false},
      {"no-break space", std::string(20, 'a') + "\u00A0" + std::string(20, 'a'), false},
      {"ideographic space", std::string(20, 'a') + "\u3000" + std::string(20, 'a'), false},
      {"line separator", std::string(20, 'a') + "\u2028" + std::string(20, 'a'), false},
      {"zero-width space is not white space",
       std::string(20, 'a') + "\u200B" + std::string(20, 'a'), true},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    NativeSession session = aSession();
    session.token = c.token;
    EXPECT_EQ(session.isValid(), c.valid) << c.name;
  }
}

// Both identity strings must be non-empty and expiresAt finite and greater than zero; denorm_min,
// the smallest positive double, passes, while -0.0 fails because it compares equal to 0.
TEST(NativeSessionValidity, NeedsAnIdentityAndAFinitePositiveExpiry) {
  const struct {
    const char* name;
    HalvoIdentity identity;
    double expiresAt;
    bool valid;
  } cases[] = {
      {"valid", {"u", "w"}, 1, true},
      {"smallest positive expiry", {"u", "w"}, std::numeric_limits<double>::denorm_min(), true},
      {"empty user", {"", "w"}, 1, false},
      {"empty workspace", {"u", ""}, 1, false},
      {"zero expiry", {"u", "w"}, 0, false},
      {"negative zero expiry", {"u", "w"}, -0.0, false},
      {"negative expiry", {"u", "w"}, -1, false},
      {"infinite expiry", {"u", "w"}, kInfinity, false},
      {"NaN expiry", {"u", "w"}, kNaN, false},
  };
  for (const auto& c : cases) {
    NativeSession session = aSession();
    session.identity = c.identity;
    session.expiresAt = c.expiresAt;
    EXPECT_EQ(session.isValid(), c.valid) << c.name;
  }
}

// isValid checks the session's own fields only: an expiry long before the virtual clock's start
// and an attached renewal with a wrong protocol still leave it valid, so expiry against the clock
// and renewal validity are separate checks.
TEST(NativeSessionValidity, IgnoresTheClockAndTheRenewal) {
  NativeSession session = aSession();
  session.expiresAt = 1;  // long past
  InstallationRenewal broken = aRenewal();
  broken.protocol = "other";
  session.renewal = broken;
  EXPECT_TRUE(session.isValid());
}

// The protocol must equal the v1 string byte for byte; the refresh token must be 32 to 4096 bytes
// counted in UTF-8 bytes, with no white space; idleExpiresAt and absoluteExpiresAt must be finite
// and positive with idle no later than absolute; refreshAfter need only be finite, so zero or
// negative passes. A nil installation identifier is accepted.
TEST(InstallationRenewalValidity, ChecksProtocolTokenBytesAndTimes) {
  const struct {
    const char* name;
    // A plain function pointer suffices because none of the case lambdas capture anything, and
    // captureless lambdas convert to it.
    void (*change)(InstallationRenewal&);
    bool valid;
  } cases[] = {
      {"as built", [](InstallationRenewal&) {}, true},
      {"protocol in other case",
       [](InstallationRenewal& r) { r.protocol = "Halvo-installation-renewal-v1"; }, false},
      {"protocol with trailing space",
       [](InstallationRenewal& r) { r.protocol = "halvo-installation-renewal-v1 "; }, false},
      {"other protocol version",
       [](InstallationRenewal& r) { r.protocol = "halvo-installation-renewal-v2"; }, false},
      {"31 bytes", [](InstallationRenewal& r) { r.refreshToken = std::string(31, 'a'); }, false},
      {"32 bytes", [](InstallationRenewal& r) { r.refreshToken = std::string(32, 'a'); }, true},
      // Counted in bytes: sixteen two-byte characters are enough.
      {"16 two-byte characters", [](InstallationRenewal& r) { r.refreshToken = repeated("é", 16); },
       true},
      {"4096 ASCII bytes", [](InstallationRenewal& r) { r.refreshToken = std::string(4096, 'a'); },
       true},
      {"4097 ASCII bytes", [](InstallationRenewal& r) { r.refreshToken = std::string(4097, 'a'); },
       false},
      {"2048 two-byte characters",
       [](InstallationRenewal& r) { r.refreshToken = repeated("é", 2048); }, true},
      {"2049 two-byte characters (4098 bytes)",
       [](InstallationRenewal& r) { r.refreshToken = repeated("é", 2049); }, false},
      {"space in the token",
       [](InstallationRenewal& r) {
         r.refreshToken = std::string(20, 'a') + " " + std::string(20, 'a');
       },
       false},
      {"line break in the token",
       [](InstallationRenewal& r) { r.refreshToken = std::string(40, 'a') + "\r\n"; }, false},
      {"idle equals absolute",
       [](InstallationRenewal& r) { r.idleExpiresAt = r.absoluteExpiresAt; }, true},
      {"idle after absolute",
       [](InstallationRenewal& r) { r.idleExpiresAt = r.absoluteExpiresAt + 1; }, false},
      {"idle zero", [](InstallationRenewal& r) { r.idleExpiresAt = 0; }, false},
      {"idle negative", [](InstallationRenewal& r) { r.idleExpiresAt = -5; }, false},
      {"idle NaN", [](InstallationRenewal& r) { r.idleExpiresAt = kNaN; }, false},
      {"absolute infinite", [](InstallationRenewal& r) { r.absoluteExpiresAt = kInfinity; }, false},
      {"refreshAfter infinite", [](InstallationRenewal& r) { r.refreshAfter = kInfinity; }, false},
      {"refreshAfter NaN", [](InstallationRenewal& r) { r.refreshAfter = kNaN; }, false},
      {"refreshAfter zero", [](InstallationRenewal& r) { r.refreshAfter = 0; }, true},
      {"refreshAfter negative", [](InstallationRenewal& r) { r.refreshAfter = -1; }, true},
      {"nil installation identifier", [](InstallationRenewal& r) { r.installationId = Uuid(); },
       true},
  };
  for (const auto& c : cases) {
    InstallationRenewal renewal = aRenewal();
    c.change(renewal);
    EXPECT_EQ(renewal.isValid(), c.valid) << c.name;
  }
}

// isUsable needs a renewal that is present and valid and whose idle lapse lies strictly after the
// clock's now: equal to now counts as passed, half a millisecond later counts as not yet passed.
// Since validity keeps idle no later than absolute, an idle time after now also puts absolute
// after now. A future renewal with a five-byte token is still unusable because it is invalid.
TEST(InstallationRenewalUsable, ALapseTimeEqualToNowHasPassed) {
  VirtualClock clock;
  const double now = clock.nowMilliseconds();
  const struct {
    const char* name;
    std::optional<InstallationRenewal> renewal;
    bool usable;
  } cases[] = {
      {"no renewal", std::nullopt, false},
      {"idle lapse equal to now",
       [&] {
         auto r = aRenewal();
         r.idleExpiresAt = now;
         return r;
       }(),
       false},
      {"idle lapse half a millisecond after now",
       [&] {
         auto r = aRenewal();
         r.idleExpiresAt = now + 0.5;
         return r;
       }(),
       true},
      {"both lapse times equal to now",
       [&] {
         auto r = aRenewal();
         r.idleExpiresAt = now;
         r.absoluteExpiresAt = now;
         return r;
       }(),
       false},
      {"both one millisecond after now",
       [&] {
         auto r = aRenewal();
         r.idleExpiresAt = now + 1;
         r.absoluteExpiresAt = now + 1;
         return r;
       }(),
       true},
      {"future but invalid",
       [&] {
         auto r = aRenewal();
         r.refreshToken = "short";
         return r;
       }(),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InstallationRenewal::isUsable(c.renewal, clock), c.usable) << c.name;
  }
}

// isUsable keeps no stored time: once the clock moves forward by Duration(1), the lapse set one
// millisecond ahead no longer lies after now and the same renewal becomes unusable.
TEST(InstallationRenewalUsable, ReadsTheClockAtEveryCall) {
  VirtualClock clock;
  InstallationRenewal renewal = aRenewal();
  renewal.idleExpiresAt = clock.nowMilliseconds() + 1;
  EXPECT_TRUE(InstallationRenewal::isUsable(renewal, clock));
  clock.advance(Duration(1));
  EXPECT_FALSE(InstallationRenewal::isUsable(renewal, clock));
}

// fromJson ignores unknown members at each level shown (unknown, extra, the identity's name, the
// video capability), accepts the lower-case installation UUID, and keeps the fractional
// millisecond of absoluteExpiresAt in the double.
TEST(NativeSessionJson, DecodesTheServerAnswer) {
  const auto session = NativeSession::fromJson(parseJson(R"({
    "renewal": {
      "protocol": "halvo-installation-renewal-v1",
      "installationId": "e621e1f8-c36c-495a-93fc-0c247a3e6e5f",
      "refreshToken": "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
      "idleExpiresAt": 1800000060000,
      "absoluteExpiresAt": 1800003600000.5,
      "refreshAfter": 1800000030000,
      "unknown": [1, 2]
    },
    "token": "tttttttttttttttttttttttttttttttttttttttt",
    "identity": {"id": "user-1", "workspaceId": "workspace-1", "name": "ignored"},
    "expiresAt": 1800000900000,
    "capabilities": {"push": true, "voip": false, "nativeCalls": true, "video": true},
    "extra": {"nested": null}
  })"));
  // ASSERT stops the test here when renewal is absent, so the dereferences below never run on an
  // empty optional.
  ASSERT_TRUE(session.renewal);
  EXPECT_EQ(session.renewal->installationId.upperString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(session.renewal->absoluteExpiresAt, 1800003600000.5);
  EXPECT_EQ(session.identity, (HalvoIdentity{"user-1", "workspace-1"}));
  EXPECT_EQ(session.expiresAt, 1800000900000.0);
  EXPECT_EQ(session.capabilities, (NativeSession::Capabilities{true, false, true}));
  EXPECT_TRUE(session.isValid());
  EXPECT_TRUE(session.renewal->isValid());
}

// toJson writes the installation identifier in upper case although it was parsed from lower case,
// and decoding the written text gives a session equal to the one written, renewal included.
TEST(NativeSessionJson, WritesUpperCaseUuidsAndReadsBackTheSameSession) {
  NativeSession session = aSession();
  session.renewal = aRenewal();
  session.renewal->installationId = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  const std::string text = serializePlain(session.toJson());
  EXPECT_NE(text.find(R"("installationId":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F")"),
            std::string::npos)
      << text;
  EXPECT_EQ(NativeSession::fromJson(parseJson(text)), session);
}

// A missing renewal member and an explicit null both decode to no renewal, and toJson then leaves
// the member out. The one-character token and the expiry of 1 decode without complaint, showing
// that fromJson does not apply isValid; the expected text shows keys written in sorted order.
TEST(NativeSessionJson, AbsentAndNullRenewalReadAsNoneAndAreNotWritten) {
  const char* texts[] = {
      R"({"token":"t","identity":{"id":"u","workspaceId":"w"},"expiresAt":1,
          "capabilities":{"push":false,"voip":false,"nativeCalls":false}})",
      R"({"renewal":null,"token":"t","identity":{"id":"u","workspaceId":"w"},"expiresAt":1,
          "capabilities":{"push":false,"voip":false,"nativeCalls":false}})",
  };
  for (const char* text : texts) {
    const NativeSession session = NativeSession::fromJson(parseJson(text));
    EXPECT_FALSE(session.renewal) << text;
    const nlohmann::json written = session.toJson();
    EXPECT_FALSE(written.contains("renewal")) << text;
    EXPECT_EQ(serializePlain(written),
              R"({"capabilities":{"nativeCalls":false,"push":false,"voip":false},)"
              R"("expiresAt":1,"identity":{"id":"u","workspaceId":"w"},"token":"t"})");
  }
}

TEST(NativeSessionJson, RefusesMissingNullAndMistypedFields) {
  // The base is a session with renewal encoded by toJson; each case changes one member, so each
  // throw comes from that change.
  const nlohmann::json valid = [] {
    NativeSession session = aSession();
    session.renewal = aRenewal();
    return session.toJson();
  }();
  const struct {
    const char* name;
    void (*change)(nlohmann::json&);
  } cases[] = {
      {"no token", [](nlohmann::json& j) { j.erase("token"); }},
      {"null token", [](nlohmann::json& j) { j["token"] = nullptr; }},
      {"numeric token", [](nlohmann::json& j) { j["token"] = 5; }},
      {"no identity", [](nlohmann::json& j) { j.erase("identity"); }},
      {"identity as string", [](nlohmann::json& j) { j["identity"] = "u"; }},
      {"no workspace", [](nlohmann::json& j) { j["identity"].erase("workspaceId"); }},
      {"null expiry", [](nlohmann::json& j) { j["expiresAt"] = nullptr; }},
      {"expiry as string", [](nlohmann::json& j) { j["expiresAt"] = "1800000000000"; }},
      {"no capabilities", [](nlohmann::json& j) { j.erase("capabilities"); }},
      {"no voip", [](nlohmann::json& j) { j["capabilities"].erase("voip"); }},
      {"push as number", [](nlohmann::json& j) { j["capabilities"]["push"] = 1; }},
      {"push as string", [](nlohmann::json& j) { j["capabilities"]["push"] = "true"; }},
      {"renewal as string", [](nlohmann::json& j) { j["renewal"] = "r"; }},
      {"renewal as array", [](nlohmann::json& j) { j["renewal"] = nlohmann::json::array(); }},
      {"renewal without refreshAfter",
       [](nlohmann::json& j) { j["renewal"].erase("refreshAfter"); }},
      {"renewal with null protocol", [](nlohmann::json& j) { j["renewal"]["protocol"] = nullptr; }},
      {"installation identifier not a UUID",
       [](nlohmann::json& j) {
         j["renewal"]["installationId"] = "E621E1F8C36C495A93FC0C247A3E6E5F";
       }},
      {"installation identifier as number",
       [](nlohmann::json& j) { j["renewal"]["installationId"] = 7; }},
  };
  // Confirms the untouched base decodes, so a throw below cannot come from the base itself.
  ASSERT_NO_THROW(NativeSession::fromJson(valid));
  for (const auto& c : cases) {
    nlohmann::json json = valid;
    c.change(json);
    EXPECT_THROW(NativeSession::fromJson(json), DecodingError) << c.name;
  }
}

TEST(NativeSessionJson, ArbitraryBytesGiveADecodingError) {
  // Each entry must end in DecodingError, whether parseJson refuses the text or fromJson refuses
  // the parsed value: empty text, non-objects, truncated JSON, invalid UTF-8, deep nesting, a
  // wrong identity type and a number beyond double range. The entry built with an explicit length
  // of 15 keeps its embedded NUL byte, which the C-string constructor would cut off.
  const std::string texts[] = {
      "",
      "null",
      "[]",
      "\"session\"",
      "{",
      "{\"token\":\"\xFF\xFE\"}",
      std::string(100, '[') + std::string(100, ']'),
      std::string("{\"token\":\"a\0b\"}", 15),
      "{\"identity\":[],\"token\":\"t\"}",
      "{\"expiresAt\":1e999}",
  };
  for (const std::string& text : texts) {
    EXPECT_THROW(NativeSession::fromJson(parseJson(text)), DecodingError) << text;
  }
}

// Equality compares user and workspace separately and exactly: letter case and a trailing space
// matter, and swapping the two values does not compare equal.
TEST(HalvoIdentity, ComparesBothFieldsExactly) {
  const HalvoIdentity identity{"user", "workspace"};
  EXPECT_EQ(identity, (HalvoIdentity{"user", "workspace"}));
  EXPECT_NE(identity, (HalvoIdentity{"User", "workspace"}));
  EXPECT_NE(identity, (HalvoIdentity{"user", "workspace "}));
  EXPECT_NE(identity, (HalvoIdentity{"workspace", "user"}));
}

// headerValue is compact JSON with id before workspaceId, slashes escaped as \/ and non-ASCII
// characters left as UTF-8; carriage return and line feed appear as escape sequences, so the value
// holds no raw line break.
TEST(HalvoIdentity, HeaderValueIsThePlainCompactJson) {
  EXPECT_EQ((HalvoIdentity{"u/1", "w\"é"}).headerValue(), R"({"id":"u\/1","workspaceId":"w\"é"})");
  EXPECT_EQ((HalvoIdentity{"a\r\nX-Injected: 1", "w"}).headerValue(),
            R"({"id":"a\r\nX-Injected: 1","workspaceId":"w"})");
  EXPECT_EQ(HalvoIdentity::kHeaderName, std::string("X-Halvo-Identity"));
}

// Member order and extra members do not matter, but both members must be present strings; a number
// or null gives DecodingError.
TEST(HalvoIdentity, DecodingNeedsBothStrings) {
  EXPECT_EQ(HalvoIdentity::fromJson(parseJson(R"({"workspaceId":"w","id":"u","x":1})")),
            (HalvoIdentity{"u", "w"}));
  EXPECT_THROW(HalvoIdentity::fromJson(parseJson(R"({"id":"u"})")), DecodingError);
  EXPECT_THROW(HalvoIdentity::fromJson(parseJson(R"({"id":"u","workspaceId":3})")), DecodingError);
  EXPECT_THROW(HalvoIdentity::fromJson(parseJson(R"({"id":null,"workspaceId":"w"})")),
               DecodingError);
}

}  // namespace
}  // namespace halvo
