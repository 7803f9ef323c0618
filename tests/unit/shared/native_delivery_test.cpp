/*
 * Tests NativeDelivery::fromUserInfo, which takes deliveryId, account and expiresAt out of a
 * notification's user info and ignores other keys. It answers none instead of throwing on any
 * failure. The whole user info may take at most 4096 bytes, measured as serializePlain writes it,
 * and that serializer escapes the slash. toJson and fromJson round trip a delivery with its
 * identifier in upper case.
 */
#include "shared/native_delivery.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/decoding_error.h"
#include "base/json.h"

namespace halvo {
namespace {

// A notification's user info as the push layer hands it over: the delivery keys beside the push
// service's own.
nlohmann::json aUserInfo() {
  return parseJson(R"({
    "aps": {"alert": {"title": "Halvo", "body": "New message"}, "mutable-content": 1},
    "deliveryId": "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
    "account": {"id": "user-1", "workspaceId": "workspace-1"},
    "expiresAt": 1800000600000
  })");
}

// Pads the user info with an extra key so that it serialises to exactly `size` bytes: as many
// fillers as fit, as written, and plain letters for the rest.
nlohmann::json paddedTo(std::size_t size, char filler) {
  // The padding key is added empty first so the measured size already includes its name and
  // quotes. perFiller is one filler's written width: serialising it as a string and subtracting
  // the two quotes gives 1 for 'a' and 2 for '/'. For example, with room 7 and '/', that is 3
  // slashes for 6 bytes plus 1 'a'. Since room is unsigned, size must be at least the unpadded
  // size.
  nlohmann::json userInfo = aUserInfo();
  userInfo["padding"] = "";
  const std::size_t room = size - serializePlain(userInfo).size();
  const std::size_t perFiller = serializePlain(std::string(1, filler)).size() - 2;
  userInfo["padding"] = std::string(room / perFiller, filler) + std::string(room % perFiller, 'a');
  return userInfo;
}

TEST(NativeDeliveryFromUserInfo, DecodesTheDeliveryKeysAmongOthers) {
  const auto delivery = NativeDelivery::fromUserInfo(aUserInfo());
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->deliveryId.upperString(), "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  EXPECT_EQ(delivery->account, (HalvoIdentity{"user-1", "workspace-1"}));
  EXPECT_EQ(delivery->expiresAt, 1800000600000.0);
}

// Exactly 4096 bytes is accepted for both fillers, and anything over is refused.
TEST(NativeDeliveryFromUserInfo, TheWholeUserInfoMayTake4096Bytes) {
  for (const char filler : {'a', '/'}) {
    const nlohmann::json fits = paddedTo(4096, filler);
    ASSERT_EQ(serializePlain(fits).size(), 4096u);
    EXPECT_TRUE(NativeDelivery::fromUserInfo(fits)) << filler;

    nlohmann::json over = fits;
    // One more filler adds 1 or 2 bytes depending on escaping, so only "over" is asserted.
    over["padding"] = over["padding"].get<std::string>() + std::string(1, filler);
    ASSERT_GT(serializePlain(over).size(), 4096u);
    EXPECT_FALSE(NativeDelivery::fromUserInfo(over)) << filler;
  }
  const nlohmann::json over = paddedTo(4097, 'a');
  ASSERT_EQ(serializePlain(over).size(), 4097u);
  EXPECT_FALSE(NativeDelivery::fromUserInfo(over));
}

TEST(NativeDeliveryFromUserInfo, MeasuresTheSlashAsEscaped) {
  // 2040 slashes are 2040 bytes as nlohmann writes them but 4080 as the plain serializer does.
  nlohmann::json userInfo = aUserInfo();
  userInfo["link"] = std::string(2040, '/');
  // Confirms the premise: the library dump fits but serializePlain does not, so the refusal shows
  // which measure fromUserInfo uses.
  ASSERT_LT(userInfo.dump().size(), 4096u);
  ASSERT_GT(serializePlain(userInfo).size(), 4096u);
  EXPECT_FALSE(NativeDelivery::fromUserInfo(userInfo));
}

// A lower-case identifier is accepted and written back in upper case.
TEST(NativeDeliveryFromUserInfo, AcceptsALowerCaseDeliveryId) {
  nlohmann::json userInfo = aUserInfo();
  userInfo["deliveryId"] = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const auto delivery = NativeDelivery::fromUserInfo(userInfo);
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->toJson()["deliveryId"], "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
}

// Wrong types, non-finite or missing expiry, bad identifiers, invalid UTF-8 in a key or a value,
// binary values and a non-object each give none.
TEST(NativeDeliveryFromUserInfo, AnswersNoneForEveryFailure) {
  const struct {
    const char* name;
    void (*change)(nlohmann::json&);
  } cases[] = {
      {"expiry as string", [](nlohmann::json& j) { j["expiresAt"] = "1800000600000"; }},
      {"expiry infinite",
       [](nlohmann::json& j) { j["expiresAt"] = std::numeric_limits<double>::infinity(); }},
      {"expiry NaN",
       [](nlohmann::json& j) { j["expiresAt"] = std::numeric_limits<double>::quiet_NaN(); }},
      {"no expiry", [](nlohmann::json& j) { j.erase("expiresAt"); }},
      {"null delivery identifier", [](nlohmann::json& j) { j["deliveryId"] = nullptr; }},
      {"delivery identifier not a UUID", [](nlohmann::json& j) { j["deliveryId"] = "delivery-1"; }},
      {"account without workspace", [](nlohmann::json& j) { j["account"].erase("workspaceId"); }},
      {"account as string", [](nlohmann::json& j) { j["account"] = "user-1"; }},
      {"a key's value is not UTF-8", [](nlohmann::json& j) { j["aps"]["body"] = "\xC3"; }},
      {"a key is not UTF-8", [](nlohmann::json& j) { j["\xFF"] = 1; }},
      {"binary value",
       [](nlohmann::json& j) {
         j["blob"] = nlohmann::json::binary({1, 2, 3});
       }},
      {"not an object", [](nlohmann::json& j) { j = nlohmann::json::array({j}); }},
      {"null", [](nlohmann::json& j) { j = nullptr; }},
  };
  for (const auto& c : cases) {
    nlohmann::json userInfo = aUserInfo();
    c.change(userInfo);
    EXPECT_FALSE(NativeDelivery::fromUserInfo(userInfo)) << c.name;
  }
}

// Only shape is checked: a negative expiry and empty account ids still decode.
TEST(NativeDeliveryFromUserInfo, MakesNoCheckOfTheAccountOrTheTimeWindow) {
  nlohmann::json userInfo = aUserInfo();
  userInfo["expiresAt"] = -1;
  userInfo["account"] = {{"id", ""}, {"workspaceId", ""}};
  EXPECT_TRUE(NativeDelivery::fromUserInfo(userInfo));
}

// Text that parseJson rejects throws DecodingError and never reaches fromUserInfo. Text it accepts
// must give none.
TEST(NativeDeliveryFromUserInfo, ArbitraryBytesGiveNone) {
  const std::string texts[] = {
      "",
      "{}",
      "[]",
      "\"x\"",
      "{\"deliveryId\":{}}",
      "{\"expiresAt\":1e999}",
      "\xFF\xFE",
      "true",
      "1",
      std::string(70, '[') + std::string(70, ']'),
  };
  for (const std::string& text : texts) {
    std::optional<NativeDelivery> delivery;
    try {
      delivery = NativeDelivery::fromUserInfo(parseJson(text));
    } catch (const DecodingError&) {
      // The bytes were not JSON: nothing reached the decoder.
    }
    EXPECT_FALSE(delivery) << text;
  }
}

// Members come out sorted by key and the fractional expiry is kept, and fromJson reads the text
// back to an equal delivery.
TEST(NativeDeliveryJson, RoundTripsWithAnUpperCaseIdentifier) {
  const NativeDelivery delivery{*Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301"),
                                HalvoIdentity{"u", "w"}, 1800000600000.25};
  const std::string text = serializePlain(delivery.toJson());
  EXPECT_EQ(text,
            R"({"account":{"id":"u","workspaceId":"w"},)"
            R"("deliveryId":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","expiresAt":1800000600000.25})");
  EXPECT_EQ(NativeDelivery::fromJson(parseJson(text)), delivery);
}

}  // namespace
}  // namespace halvo
