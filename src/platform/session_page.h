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
