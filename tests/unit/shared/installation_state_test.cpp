/*
 * Tests the JSON form of InstallationState. storedJson gives a complete record with a lower-case
 * epoch and unknown members at several levels. Decoding accepts those, and encoding writes only
 * known keys and leaves out absent optionals. Missing or mistyped fields throw DecodingError,
 * while non-finite numbers are refused only when encoding, with invalid_argument.
 */
#include "shared/installation_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "base/decoding_error.h"
#include "base/json.h"
#include "installation_state_builder.h"

namespace halvo {
namespace {

using nlohmann::json;
using test::aRecord;

// A sorted set, so key comparisons ignore the order in which members were written.
std::set<std::string> keysOf(const json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// The JSON of a complete record as another version of either program may have written it: the
// epoch in lower case, integral times without a fraction, unknown members at every level.
json storedJson() {
  // Starts from the valid record's own encoding, so only the listed differences separate it from
  // aRecord.
  json record = json::parse(aRecord().encode());
  record["epoch"] = "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d";
  record["futureField"] = {{"x", 1}};
  record["device"]["model"] = "laptop";
  record["session"]["futureField"] = true;
  return record;
}

// aRecord leaves all four optionals unset, so storedJson has none of them. Encoding then writes
// just the five required keys and drops unknown members at the top, in the session and in the
// device.
TEST(InstallationState, WithoutOptionalKeysDecodesAbsentAndWritesNoneOfThem) {
  const json withoutOptionals = storedJson();
  const InstallationState state = InstallationState::decode(withoutOptionals.dump());
  EXPECT_FALSE(state.pending);
  EXPECT_FALSE(state.retryAfter);
  EXPECT_FALSE(state.revoking);
  EXPECT_FALSE(state.revokeOperation);

  const json written = json::parse(state.encode());
  EXPECT_EQ(keysOf(written), (std::set<std::string>{"epoch", "origin", "device", "session", "previews"}));
  EXPECT_FALSE(written["session"].contains("futureField"));
  EXPECT_FALSE(written["device"].contains("model"));
}

// A null optional decodes the same as a missing key.
TEST(InstallationState, NullOptionalsDecodeAsAbsent) {
  json record = storedJson();
  for (const char* key : {"pending", "retryAfter", "revoking", "revokeOperation"}) record[key] = nullptr;
  const InstallationState state = InstallationState::decode(record.dump());
  EXPECT_EQ(state, InstallationState::decode(storedJson().dump()));
  EXPECT_FALSE(state.pending || state.retryAfter || state.revoking || state.revokeOperation);
}

TEST(InstallationState, EpochIsReadInEitherCaseAndWrittenInUpperCase) {
  const InstallationState state = InstallationState::decode(storedJson().dump());
  EXPECT_EQ(state.epoch, aRecord().epoch);
  EXPECT_EQ(json::parse(state.encode())["epoch"], "0A1B2C3D-4E5F-4A6B-9C8D-7E6F5A4B3C2D");
}

// Every optional is set, including revoking as false and a retryAfter with a fraction, so any
// field the encoder dropped or rounded would break equality.
TEST(InstallationState, EveryFieldSurvivesARoundTrip) {
  InstallationState state = aRecord();
  state.pending = RenewalOperation{"5e0c4d2a-1b3f-4e5d-8a7b-6c5d4e3f2a1b", "rt_pending"};
  state.retryAfter = 1'800'000'005'000.5;
  state.revoking = false;
  state.revokeOperation = RenewalOperation{"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d", "rt_revoke"};
  state.previews = false;

  const std::string bytes = state.encode();
  EXPECT_EQ(InstallationState::decode(bytes), state);

  const json written = json::parse(bytes);
  EXPECT_EQ(written["pending"],
            (json{{"requestId", "5e0c4d2a-1b3f-4e5d-8a7b-6c5d4e3f2a1b"}, {"credential", "rt_pending"}}));
  // Present-but-false is written, not omitted: presence, not truth, decides.
  EXPECT_EQ(written["revoking"], false);
  EXPECT_EQ(written["previews"], false);
  EXPECT_EQ(written["device"], (json{{"deviceId", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
                                     {"bundleId", "com.vantrel.Halvo"},
                                     {"platform", "macos"}}));
  // The session keeps its own JSON form, renewal included.
  EXPECT_EQ(written["session"], json::parse(serializePlain(state.session.toJson())));
}

// Each damage is applied to a fresh copy of storedJson. The final check shows truncated text also
// surfaces as DecodingError rather than as a parser exception.
TEST(InstallationState, MissingOrMistypedFieldsFailToDecode) {
  const struct {
    const char* name;
    std::function<void(json&)> damage;
  } cases[] = {
      {"epoch missing", [](json& r) { r.erase("epoch"); }},
      {"epoch null", [](json& r) { r["epoch"] = nullptr; }},
      {"epoch not a UUID", [](json& r) { r["epoch"] = "not-a-uuid"; }},
      {"origin a number", [](json& r) { r["origin"] = 1; }},
      {"device without platform", [](json& r) { r["device"].erase("platform"); }},
      {"device a string", [](json& r) { r["device"] = "device"; }},
      {"session missing", [](json& r) { r.erase("session"); }},
      {"session without token", [](json& r) { r["session"].erase("token"); }},
      {"previews missing", [](json& r) { r.erase("previews"); }},
      {"previews a string", [](json& r) { r["previews"] = "true"; }},
      {"pending without credential",
       [](json& r) {
         r["pending"] = {{"requestId", "x"}};
       }},
      {"retryAfter a string", [](json& r) { r["retryAfter"] = "1800000000000"; }},
      {"revoking a number", [](json& r) { r["revoking"] = 1; }},
      {"revokeOperation an array", [](json& r) { r["revokeOperation"] = json::array(); }},
      {"not an object", [](json& r) { r = json::array({r}); }},
  };
  for (const auto& c : cases) {
    json record = storedJson();
    c.damage(record);
    EXPECT_THROW(InstallationState::decode(record.dump()), DecodingError) << c.name;
  }
  EXPECT_THROW(InstallationState::decode("{\"epoch\":"), DecodingError);
}

// Both an optional time and a required session time are checked, with infinity and NaN
// respectively.
TEST(InstallationState, ATimeJsonCannotHoldIsRefusedWhenEncoding) {
  InstallationState state = aRecord();
  state.retryAfter = std::numeric_limits<double>::infinity();
  EXPECT_THROW(state.encode(), std::invalid_argument);
  state = aRecord();
  state.session.expiresAt = std::nan("");
  EXPECT_THROW(state.encode(), std::invalid_argument);
}

}  // namespace
}  // namespace halvo
