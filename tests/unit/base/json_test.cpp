#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/decoding_error.h"
#include "base/json.h"

namespace halvo {
namespace {

using nlohmann::json;

// Builds depth opening brackets followed by as many closing ones, so nested(3) is "[[[]]]", an
// array nested three deep. This lets the depth limit be probed at exactly 64 and 65.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// 1e400 lies beyond the largest double, about 1.8e308. The two deep cases use very long bracket
// runs, one unclosed and one closed, and both must still end in DecodingError.
TEST(ParseJson, RefusesInvalidInputWithDecodingError) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"unterminated object", "{\"a\":1"},
      {"missing value", "{\"a\":}"},
      {"trailing garbage", "{} x"},
      {"bare word", "nul"},
      {"invalid UTF-8 in a string", "{\"a\":\"\xFF\"}"},
      {"overlong UTF-8 in a string", "\"\xC0\xAF\""},
      {"surrogate in UTF-8", "\"\xED\xA0\x80\""},
      {"number too large for a double", "1e400"},
      {"nesting of 65", nested(65)},
      {"deep nesting of objects", std::string(100000, '{')},
      {"deep nesting of arrays", nested(1000000)},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(parseJson(c.bytes), DecodingError) << c.name;
  }
}

// Passing at depth 64 shows that the limit is inclusive. The second value places 200 '[' on each
// side of an escaped quote inside a string. Those 400 brackets would exceed 64 if they counted
// toward depth, so brackets inside strings must be ignored.
TEST(ParseJson, AcceptsNestingOf64AndBracketsInsideStrings) {
  EXPECT_NO_THROW(parseJson(nested(64)));
  const std::string brackets(200, '[');
  const json value = parseJson("{\"a\":\"" + brackets + "\\\"" + brackets + "\"}");
  EXPECT_EQ(value["a"], brackets + "\"" + brackets);
}

// The input is cut off inside the token string. The test searches the error message for the token
// text, so a parser message that echoes the input would fail it.
TEST(ParseJson, ErrorDoesNotRepeatTheInput) {
  try {
    parseJson("{\"refreshToken\":\"secret-token-value");
    FAIL() << "expected DecodingError";
  } catch (const DecodingError& error) {
    EXPECT_EQ(std::string(error.what()).find("secret-token-value"), std::string::npos);
  }
}

// Only a top-level object is returned. The last rejected case is depth 65, because the outer
// object adds one level to nested(64), so depth failures also come back as nullopt and are not
// thrown.
TEST(ParseJsonObject, AnswersObjectsOnlyAndNeverThrows) {
  EXPECT_EQ(parseJsonObject(R"({"a":[1,{"b":null}]})"), (json{{"a", {1, {{"b", nullptr}}}}}));
  EXPECT_EQ(parseJsonObject("{}"), json::object());
  for (const std::string& other : {std::string("[1]"), std::string("\"{}\""), std::string("7"), std::string("null"),
                                   std::string("{\"a\":"), std::string(""), "{\"a\":" + nested(64) + "}"}) {
    // The trace is cut to 20 characters so the long nested case does not flood the failure output.
    SCOPED_TRACE(other.substr(0, 20));
    EXPECT_EQ(parseJsonObject(other), std::nullopt);
  }
}

TEST(ParseJsonReplacingLoneSurrogates, ReadsLoneSurrogateEscapesAsReplacementCharacter) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string grinning = "\xF0\x9F\x98\x80";
  const struct {
    const char* name;
    std::string bytes;
    json expected;
  } cases[] = {
      {"lone high surrogate at the end", R"("ab\ud83d")", "ab" + replacement},
      {"lone low surrogate", R"("\ude00x")", replacement + "x"},
      {"upper-case hex digits", R"("\uD83D")", replacement},
      {"a pair stays a pair", R"("\ud83d\ude00")", grinning},
      {"a pair after a lone high surrogate", R"("\ud83d\ud83d\ude00")", replacement + grinning},
      {"two lone highs", R"("\ud83d\ud83d")", replacement + replacement},
      {"high followed by another escape", R"("\ud83d\n")", replacement + "\n"},
      {"an escaped backslash is not an escape", R"("\\ud83d")", "\\ud83d"},
      {"inside keys and nested values", R"({"\ud800":["\udfff"]})", json{{replacement, json::array({replacement})}}},
      {"ordinary escapes unchanged", R"(["\u0041\"\\\/\t"])", json::array({"A\"\\/\t"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseJsonReplacingLoneSurrogates(c.bytes), c.expected) << c.name;
  }
}

// The lenient reader changes only lone surrogate escapes. Raw surrogate bytes, truncated or stray
// escapes, unterminated strings and excess depth are still refused, and strict parseJson still
// throws on a lone surrogate escape.
TEST(ParseJsonReplacingLoneSurrogates, StillRefusesWhatParseJsonRefuses) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"raw surrogate bytes are not UTF-8", "\"\xED\xA0\x80\""},
      {"truncated escape", R"("\ud8")"},
      {"escape outside a string", R"(\ud83d)"},
      {"unterminated string", R"("\ud83d)"},
      {"nesting of 65", nested(65)},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(parseJsonReplacingLoneSurrogates(c.bytes), DecodingError) << c.name;
  }
  EXPECT_THROW(parseJson(R"("\ud83d")"), DecodingError) << "the strict reader keeps refusing them";
}

// An integer in the JSON still reads as a double. requireUuid ignores letter case, so the lower-
// and upper-case strings give equal values, and upperString writes the hyphenated upper-case form.
TEST(JsonFields, RequiredFieldsReadTheirTypes) {
  const json object = parseJson(R"({
      "name": "Ada", "expiresAt": 1700000000000, "fraction": 1.5, "flag": false,
      "inner": {"id": "x"}, "lower": "e621e1f8-c36c-495a-93fc-0c247a3e6e5f",
      "upper": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "unknown": [1, 2]})");
  EXPECT_EQ(requireString(object, "name"), "Ada");
  EXPECT_EQ(requireDouble(object, "expiresAt"), 1700000000000.0);
  EXPECT_EQ(requireDouble(object, "fraction"), 1.5);
  EXPECT_FALSE(requireBool(object, "flag"));
  EXPECT_EQ(requireObject(object, "inner"), json({{"id", "x"}}));
  EXPECT_EQ(requireUuid(object, "lower"), requireUuid(object, "upper"));
  EXPECT_EQ(requireUuid(object, "lower").upperString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

// An absent key, a null value and a wrong type all throw for required fields. A UUID written as 32
// hex digits without hyphens is refused, so the hyphenated form is needed.
TEST(JsonFields, RequiredFieldsRefuseMissingNullAndWrongTypes) {
  const json object = parseJson(R"({
      "null": null, "number": 1, "string": "1", "true": true, "array": [],
      "notUuid": "E621E1F8C36C495A93FC0C247A3E6E5F"})");
  EXPECT_THROW(requireString(object, "absent"), DecodingError);
  EXPECT_THROW(requireString(object, "null"), DecodingError);
  EXPECT_THROW(requireString(object, "number"), DecodingError);
  EXPECT_THROW(requireDouble(object, "string"), DecodingError);
  EXPECT_THROW(requireDouble(object, "true"), DecodingError);
  EXPECT_THROW(requireBool(object, "number"), DecodingError);
  EXPECT_THROW(requireBool(object, "string"), DecodingError);
  EXPECT_THROW(requireObject(object, "array"), DecodingError);
  EXPECT_THROW(requireUuid(object, "number"), DecodingError);
  EXPECT_THROW(requireUuid(object, "notUuid"), DecodingError);
}

// Both the required and the optional readers throw when the container itself is an array, string,
// null or number, instead of treating the field as missing.
TEST(JsonFields, ReadersRefuseAValueThatIsNotAnObject) {
  for (const json& value : {json::array(), json("text"), json(nullptr), json(1)}) {
    EXPECT_THROW(requireString(value, "a"), DecodingError) << value;
    EXPECT_THROW(optionalString(value, "a"), DecodingError) << value;
  }
}

// Absent and null both give nullopt, but a present value of the wrong type still throws rather
// than reading as absent.
TEST(JsonFields, OptionalFieldsTreatAbsentAndNullAlikeButRefuseWrongTypes) {
  const json object = parseJson(R"({
      "null": null, "string": "s", "number": 2, "bool": true, "object": {},
      "uuid": "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})");
  for (const char* key : {"absent", "null"}) {
    EXPECT_EQ(optionalString(object, key), std::nullopt) << key;
    EXPECT_EQ(optionalDouble(object, key), std::nullopt) << key;
    EXPECT_EQ(optionalBool(object, key), std::nullopt) << key;
    EXPECT_EQ(optionalObject(object, key), std::nullopt) << key;
    EXPECT_EQ(optionalUuid(object, key), std::nullopt) << key;
  }
  EXPECT_EQ(optionalString(object, "string"), "s");
  EXPECT_EQ(optionalDouble(object, "number"), 2.0);
  EXPECT_EQ(optionalBool(object, "bool"), true);
  EXPECT_EQ(optionalObject(object, "object"), json::object());
  EXPECT_EQ(optionalUuid(object, "uuid"), Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));

  EXPECT_THROW(optionalString(object, "number"), DecodingError);
  EXPECT_THROW(optionalDouble(object, "string"), DecodingError);
  EXPECT_THROW(optionalBool(object, "number"), DecodingError);
  EXPECT_THROW(optionalObject(object, "string"), DecodingError);
  EXPECT_THROW(optionalUuid(object, "string"), DecodingError);
}

// putOptional writes no key at all for an empty optional, not even null. Uuid::parse returns an
// optional, which is why it is dereferenced for uuidJson.
TEST(JsonWriters, AbsentOptionalsAreLeftOutAndUuidsWrittenUpperCase) {
  const auto uuid = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  json object = json::object();
  putOptional(object, "absentText", std::optional<std::string>());
  putOptional(object, "absentUuid", std::optional<Uuid>());
  putOptional(object, "text", std::optional<std::string>("t"));
  putOptional(object, "time", std::optional<double>(5.0));
  putOptional(object, "uuid", uuid);
  EXPECT_EQ(object,
            json({{"text", "t"}, {"time", 5.0}, {"uuid", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}}));
  EXPECT_EQ(uuidJson(*uuid), json("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
}

TEST(SerializePlain, WritesCompactJsonAsThePlainSerializerDoes) {
  const struct {
    const char* name;
    json value;
    std::string expected;
  } cases[] = {
      {"slash escaped", json{{"url", "https://a/b"}}, R"({"url":"https:\/\/a\/b"})"},
      {"non-ASCII raw", json("é✓🇫🇷"), "\"é✓🇫🇷\""},
      {"quote and backslash", json("a\"b\\c"), R"("a\"b\\c")"},
      {"short escapes", json("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
      {"other control characters", json(std::string("\x01\x1f\0", 3)), R"("\u0001\u001f\u0000")"},
      {"DEL is not escaped", json("\x7f"), "\"\x7f\""},
      {"integral double", json(1700000000000.0), "1700000000000"},
      {"negative integral double", json(-3.0), "-3"},
      {"zero double", json(0.0), "0"},
      {"fractional double", json(0.1), "0.1"},
      {"fraction of a millisecond", json(1700000000000.5), "1700000000000.5"},
      {"small double", json(0.00001), "1e-05"},
      {"huge double", json(1e20), "1e+20"},
      {"integers", json{1, -2, 18446744073709551615u}, "[1,-2,18446744073709551615]"},
      {"literals", json{true, false, nullptr}, "[true,false,null]"},
      {"no spaces in nesting", json{{"a", {{"b", json::array()}}}, {"c", json::object()}},
       R"({"a":{"b":[]},"c":{}})"},
      {"keys escaped too", json{{"a/b", 1}}, R"({"a\/b":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serializePlain(c.value), c.expected) << c.name;
  }
}

TEST(SerializePlain, ParsedPayloadKeepsItsWireLength) {
  // A time read as "1700000000000.0" is a double but is written back without the fraction, so the
  // measured size does not grow by two bytes per time field.
  const json payload = parseJson(R"({"path":"/x","name":"é","expiresAt":1700000000000.0})");
  // nlohmann::json keeps object keys sorted by default, so the output order is expiresAt, name,
  // path, whatever the input order.
  EXPECT_EQ(serializePlain(payload), R"({"expiresAt":1700000000000,"name":"é","path":"\/x"})");
}

// NaN, infinity (even when nested), invalid UTF-8 and binary values raise std::invalid_argument
// rather than DecodingError.
TEST(SerializePlain, RefusesWhatCannotBeWritten) {
  EXPECT_THROW(serializePlain(json(std::numeric_limits<double>::quiet_NaN())),
               std::invalid_argument);
  EXPECT_THROW(serializePlain(json{{"a", std::numeric_limits<double>::infinity()}}),
               std::invalid_argument);
  EXPECT_THROW(serializePlain(json("\xFF")), std::invalid_argument);
  EXPECT_THROW(serializePlain(json::binary({1, 2})), std::invalid_argument);
}

}  // namespace
}  // namespace halvo
