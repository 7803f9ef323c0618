#include "platform/page_function.h"

#include <algorithm>
#include <array>

#include "base/decoding_error.h"
#include "base/json.h"

namespace halvo {

namespace {

// Words that cannot name a parameter in every mode a page may run in, and the wrapper's own.
constexpr std::array<std::string_view, 48> kRefusedNames = {
    "arguments", "await",   "break",      "case",      "catch",     "class",   "const",   "continue",
    "debugger",  "default", "delete",     "do",        "else",      "enum",    "eval",    "export",
    "extends",   "false",   "finally",    "for",       "function",  "if",      "implements",
    "import",    "in",      "instanceof", "interface", "let",       "new",     "null",    "package",
    "private",   "protected", "public",   "return",    "static",    "super",   "switch",  "this",
    "throw",     "true",    "try",        "typeof",    "var",       "void",    "while",   "with",
    "yield"};

constexpr std::string_view kNamedVariable = "__halvoNativeNamed";

bool isIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

bool isPlainIdentifier(std::string_view name) {
  if (name.empty() || !isIdentifierStart(name.front())) return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return isIdentifierStart(c) || (c >= '0' && c <= '9'); })) {
    return false;
  }
  if (name == PageFunctionCall::kArgumentName || name == kNamedVariable) return false;
  return std::find(kRefusedNames.begin(), kRefusedNames.end(), name) == kRefusedNames.end();
}

}  // namespace

PageFunctionCall preparePageFunctionCall(std::string_view body, const nlohmann::json& arguments) {
  if (!arguments.is_null() && !arguments.is_object()) throw PageCallErrors::make(PageCallErrors::invalidArguments);
  PageFunctionCall call;
  try {
    call.argumentsJson = arguments.is_null() ? "{}" : arguments.dump();
  } catch (const nlohmann::json::exception&) {
    throw PageCallErrors::make(PageCallErrors::invalidArguments);
  }

  std::string parameters;
  std::string values;
  if (arguments.is_object()) {
    for (const auto& [name, value] : arguments.items()) {
      if (!isPlainIdentifier(name)) throw PageCallErrors::make(PageCallErrors::invalidArguments);
      if (!parameters.empty()) {
        parameters += ", ";
        values += ", ";
      }
      parameters += name;
      values += std::string(kNamedVariable) + "." + name;
    }
  }
  // The body runs as a function of its own, so its parameters and its `this` are what a
  // function with these named parameters would see; the line breaks keep a trailing line
  // comment in the body from swallowing the call.
  call.body = "const " + std::string(kNamedVariable) + " = JSON.parse(" + PageFunctionCall::kArgumentName + ");\n" +
              "return await (async function (" + parameters + ") {\n" + std::string(body) + "\n}).call(this" +
              (values.empty() ? "" : ", " + values) + ");\n";
  return call;
}

nlohmann::json readPageFunctionResult(std::string_view json) {
  try {
    return parseJsonReplacingLoneSurrogates(json);
  } catch (const DecodingError&) {
    throw PageCallErrors::make(PageCallErrors::unreadableResult);
  }
}

}  // namespace halvo
