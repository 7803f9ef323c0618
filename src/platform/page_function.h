#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/session_page.h"

namespace halvo {

// How a page function call with named arguments of any JSON type crosses into the engine, whose
// call interface takes numbers, strings and dictionaries of them only: every argument travels in
// one JSON string, and a wrapper around the body unpacks it into the function's named parameters
// before the body runs. The body therefore sees its arguments exactly as SessionPage promises,
// null, Booleans and arrays included.
struct PageFunctionCall {
  // The one string argument the engine passes; the wrapper reads the named arguments from it.
  static constexpr const char* kArgumentName = "__halvoNativeArguments";

  // The function body the engine runs.
  std::string body;
  // The value of the one argument: the named arguments as a JSON object.
  std::string argumentsJson;
};

// Wraps `body` for the named `arguments` (a JSON object, or null for none). Throws PageScriptError
// (PageCallErrors::invalidArguments) for arguments that are not an object, for a name that is not
// a plain script identifier (an ASCII letter, "_" or "$", then also digits; no reserved word), and
// for strings that are not UTF-8.
PageFunctionCall preparePageFunctionCall(std::string_view body, const nlohmann::json& arguments);

// Reads a page function's result from the engine's JSON text. An escaped lone surrogate (a page
// cut a string inside a pair) reads as U+FFFD; anything unreadable throws PageScriptError
// (PageCallErrors::unreadableResult).
nlohmann::json readPageFunctionResult(std::string_view json);

}  // namespace halvo
