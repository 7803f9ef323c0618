#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/task.h"
#include "base/url.h"

namespace halvo {

// A page function that did not give a result: it threw or its promise was rejected, its result
// could not be read as JSON, or the call was ended because the main frame navigated away, the web
// process ended or the page went away. `domain` and `code` name the platform's error (status
// texts carry them); `what()` is the error's own message.
class PageScriptError : public std::runtime_error {
 public:
  PageScriptError(std::string domain, int code, std::string message)
      : std::runtime_error(std::move(message)), domain_(std::move(domain)), code_(code) {}

  const std::string& domain() const { return domain_; }
  int code() const { return code_; }

 private:
  std::string domain_;
  int code_;
};

// The errors of calls that the page itself did not fail: the view ended them, or could not make
// them. Status texts carry the domain and code like those of the platform's own errors.
struct PageCallErrors {
  static constexpr const char* kDomain = "HalvoPageScriptError";

  enum Code : int {
    // The main frame started or committed another load while the call ran.
    navigatedAway = 1,
    // The web content process ended (crashed, killed or stopped) while the call ran.
    webProcessTerminated = 2,
    // The view went away while the call ran, or before it could start.
    pageClosed = 3,
    // An argument name that is not a plain script identifier, or arguments that are not a JSON
    // object or cannot be written as JSON.
    invalidArguments = 4,
    // The function's result cannot be read as JSON (a function, a BigInt, a cycle, too deep).
    unreadableResult = 5,
  };

  static PageScriptError make(Code code);
};

inline PageScriptError PageCallErrors::make(Code code) {
  switch (code) {
    case navigatedAway: return {kDomain, code, "The page navigated away before the script finished."};
    case webProcessTerminated: return {kDomain, code, "The web content process ended before the script finished."};
    case pageClosed: return {kDomain, code, "The web view went away before the script finished."};
    case invalidArguments: return {kDomain, code, "The script's arguments cannot be passed to the page."};
    case unreadableResult: return {kDomain, code, "The script's result cannot be read."};
  }
  return {kDomain, code, "The script failed."};
}

// What native code needs of the main web view to run the web application's own requests with the
// page's cookies: its URL, whether it is loading, and an asynchronous page function. Components
// hold a page weakly; "the same page" is the same object.
class SessionPage {
 public:
  virtual ~SessionPage() = default;

  // The main frame's URL; none while the view has none.
  virtual std::optional<Url> url() const = 0;

  virtual bool isLoading() const = 0;

  // Runs `body` as the body of an async function in the main frame's page world, so it sees the
  // page's globals, storage and cookies. Every member of `arguments` (a JSON object) is a named
  // argument of the function, with its JSON type intact (null, Booleans, numbers, strings, arrays,
  // objects). Resumes with the function's result as JSON (null for undefined). Throws
  // PageScriptError when the function fails or the call is ended (a navigation away, a crashed web
  // process, the page going away), and `Cancelled` when the awaiting task is cancelled; it never
  // leaves the caller waiting for ever.
  virtual Task<nlohmann::json> callAsyncJavaScript(std::string body, nlohmann::json arguments) = 0;
};

// The page scripts run in: the main web view while one is attached, else none.
using SessionPageProvider = std::function<std::shared_ptr<SessionPage>()>;

}  // namespace halvo
