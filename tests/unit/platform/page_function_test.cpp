/*
 * Tests both halves of a call into page script. preparePageFunctionCall wraps a body in an async
 * function whose named parameters come from the keys of a JSON object, and it passes the values as
 * one JSON string. readPageFunctionResult parses the JSON the page sends back. Each throws a
 * PageScriptError in the PageCallErrors domain, with a code, when its input is bad.
 */
#include "platform/page_function.h"

#include <gtest/gtest.h>

#include <string>

namespace halvo {
namespace {

using nlohmann::json;

// Returns the code of a PageScriptError thrown by the call, after checking its domain, or 0 when
// nothing is thrown. Other exception types are not caught.
int codeOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const PageScriptError& error) {
    EXPECT_STREQ(error.domain().c_str(), PageCallErrors::kDomain);
    return error.code();
  }
  return 0;
}

TEST(PreparePageFunctionCall, CarriesEveryArgumentInOneJsonString) {
  const json arguments = {{"identity", {{"id", "u"}, {"workspaceId", "w"}}},
                          {"desired", nullptr},
                          {"flag", true},
                          {"list", json::array({1, "x"})}};
  const PageFunctionCall call = preparePageFunctionCall("return desired;", arguments);
  EXPECT_EQ(json::parse(call.argumentsJson), arguments);
  // The body receives them as named parameters and still holds the caller's body.
  EXPECT_NE(call.body.find("(desired, flag, identity, list)"), std::string::npos) << call.body;
  EXPECT_NE(call.body.find("\nreturn desired;\n"), std::string::npos) << call.body;
  EXPECT_NE(call.body.find(PageFunctionCall::kArgumentName), std::string::npos);
}

TEST(PreparePageFunctionCall, NoArgumentsAtAll) {
  // Null and an empty object both give "{}" and a wrapper that takes no parameters.
  for (const json& none : {json(nullptr), json::object()}) {
    const PageFunctionCall call = preparePageFunctionCall("return 1;", none);
    EXPECT_EQ(call.argumentsJson, "{}");
    EXPECT_NE(call.body.find("(async function () {"), std::string::npos) << call.body;
  }
}

TEST(PreparePageFunctionCall, RefusesWhatCannotBeNamedArguments) {
  const struct {
    const char* name;
    json arguments;
  } cases[] = {
      {"an array", json::array({1})},
      {"a string", "x"},
      {"a name with a dash", {{"a-b", 1}}},
      {"a name starting with a digit", {{"1a", 1}}},
      {"an empty name", {{"", 1}}},
      {"a name that closes the parameter list", {{"a) { alert(1); } (function (", 1}}},
      {"a non-ASCII name", {{"\xC3\xA9t\xC3\xA9", 1}}},
      {"a reserved word", {{"class", 1}}},
      {"await", {{"await", 1}}},
      {"the wrapper's own argument", {{PageFunctionCall::kArgumentName, 1}}},
      {"a string that is not UTF-8", {{"text", "\xFF"}}},
  };
  // Every case must fail with invalidArguments: values that are not objects, names that are not
  // plain ASCII identifiers, reserved words, await, the wrapper's own argument name, and a string
  // value that is not UTF-8.
  for (const auto& c : cases) {
    EXPECT_EQ(codeOf([&] { preparePageFunctionCall("return 1;", c.arguments); }), PageCallErrors::invalidArguments)
        << c.name;
  }
  // Identifiers with "$", "_" and digits after the first letter are fine.
  EXPECT_EQ(codeOf([] { preparePageFunctionCall("", {{"$a_1", 1}, {"_b", 2}, {"classy", 3}}); }), 0);
}

TEST(ReadPageFunctionResult, ReadsJsonAndReplacesLoneSurrogates) {
  // A lone surrogate escape is replaced instead of refused, and the rest of the object is read
  // normally.
  EXPECT_EQ(readPageFunctionResult(R"({"name":"\ud83d","ok":true})"),
            json({{"name", "\xEF\xBF\xBD"}, {"ok", true}}));
  EXPECT_EQ(readPageFunctionResult("null"), json(nullptr));
  // Empty text, an unclosed object, the word undefined and a run of unclosed nested arrays must
  // each fail with unreadableResult.
  for (const char* unreadable : {"", "{", "undefined", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["}) {
    EXPECT_EQ(codeOf([&] { readPageFunctionResult(unreadable); }), PageCallErrors::unreadableResult) << unreadable;
  }
}

}  // namespace
}  // namespace halvo
