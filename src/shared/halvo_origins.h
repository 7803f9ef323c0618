#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "platform/bundle.h"
#include "platform/environment.h"

namespace halvo {

// The one current web origin of the process (the https origin of the web application that the main
// window loads and every native request goes to), which origin strings stored records may name,
// and whether a URL belongs to the web application. There are no instances: the state is
// process-wide and every operation may be called from any thread.
class HalvoOrigins {
 public:
  // What the origin rules read from outside the code: the process environment ("HALVO_ORIGIN",
  // and in the application the auth overrides) and "HalvoDeployment" of the running program's
  // main bundle.
  struct Configuration {
    std::shared_ptr<const Environment> environment;
    std::optional<std::string> deployment;  // "HalvoDeployment" when it is a JSON string
  };

  // The deployment value that lets stored records name either fixed origin.
  static constexpr std::string_view kDevFallbackDeployment = "production-with-dev-fallback";

  // Sets the configuration and, from it, the starting origin. Each program's main calls it once
  // with the process environment and its main bundle before anything reads an origin; tests call
  // it to start from a configuration of their own. Without a call, the first use takes the process
  // environment and Bundle::main().
  static void configure(std::shared_ptr<const Environment> environment, const Bundle& mainBundle);

  // The configuration in force; never null.
  static std::shared_ptr<const Configuration> configuration();

  // The unchanged value of "HALVO_ORIGIN" when it parses as a URL whose scheme is exactly "https",
  // which has a host, and which has neither a user nor a password; otherwise none. Nothing else of
  // the URL is examined, so a port or a path is kept.
  static std::optional<std::string> environmentOverride();

  // The URL in the named environment variable of the configuration, under the rule that
  // environmentOverride() applies to "HALVO_ORIGIN"; none when it is unset or breaks the rule.
  // Every origin override of the system goes through this one rule.
  static std::optional<Url> originFromVariable(std::string_view name);

  // False whenever environmentOverride() yields a value; otherwise whether "HalvoDeployment" is
  // the string "production-with-dev-fallback". Read afresh at every call.
  static bool usesDevFallback();

  // The development web origin for true, the production web origin for false: "https://" and a
  // host, with no port, path or trailing slash, fixed at build time.
  static const Url& origin(bool dev);

  // A copy of the current origin, taken under the lock. Callers work on the copy.
  static Url current();

  // Whether an origin string from a stored record may be used: it equals the current origin's
  // text, or, only while the development fallback is on, the production or the development web
  // origin's text. The comparison is exact, so case and a trailing "/" count.
  static bool isKnown(std::string_view origin);

  // Makes a known origin string the current origin and answers true; answers false and changes
  // nothing for an unknown or unparsable string.
  static bool set(std::string_view origin);

  // Whether a URL belongs to the web application of the current origin: https, no user or
  // password, the same effective port (443 when none is written), and the same host or a subdomain
  // of it, compared in lower case. Path, query and fragment play no part.
  static bool isTrusted(const Url& url);

  // The port a URL names, or 443 when it names none (every origin here is https).
  static int effectivePort(const Url& url);

  // A built-in origin from a build-time constant; a constant that is not a URL is a build fault.
  static Url builtIn(const char* text);
};

}  // namespace halvo
