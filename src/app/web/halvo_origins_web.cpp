#include "app/web/halvo_origins_web.h"

#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "scripts/halvo_app_logic_scripts.h"
#include "shared/halvo_origins.h"

namespace halvo {
namespace {

constexpr int kDefaultHttpsPort = 443;
constexpr std::string_view kStepUpPath = "/staff-passkey";
constexpr std::string_view kAuthPaths[] = {"/login", "/otp-verification", "/staff-passkey",
                                           "/logout"};
constexpr std::size_t kMaxOpenTargetIdLength = 2048;
constexpr std::size_t kMaxDeepLinkIdLength = 256;
constexpr std::string_view kTargetPlaceholder = "__HALVO_OPEN_TARGET__";

const Url& productionAuthOrigin() {
  static const Url origin = HalvoOrigins::builtIn(HALVO_PRODUCTION_AUTH_ORIGIN);
  return origin;
}

const Url& developmentAuthOrigin() {
  static const Url origin = HalvoOrigins::builtIn(HALVO_DEVELOPMENT_AUTH_ORIGIN);
  return origin;
}

std::optional<std::string> lowerHost(const Url& url) {
  if (!url.host()) return std::nullopt;
  return asciiLowercased(*url.host());
}

bool hasUserInfo(const Url& url) { return url.user() || url.password(); }

bool isHostOrSubdomain(const std::string& host, const std::string& originHost) {
  return host == originHost || host.ends_with("." + originHost);
}

// The step-up origin is kept per configuration of HalvoOrigins. A program configures once, so it
// is worked out once per process; holding the configuration it was worked out under keeps a new
// configuration (in tests) from seeing an old answer.
struct StepUpCache {
  std::mutex lock;
  std::shared_ptr<const HalvoOrigins::Configuration> configuration;
  std::optional<Url> origin;
};

StepUpCache& stepUpCache() {
  static StepUpCache cache;
  return cache;
}

bool isIdentifierCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::optional<std::string> deepLinkKind(std::string_view host) {
  if (host == "conversation") return "message";
  if (host == "call") return "call";
  if (host == "event") return "event";
  return std::nullopt;
}

// JSON text is valid JavaScript source only since engines adopted ES2019; before that a raw
// U+2028 or U+2029 ends a string literal. Writing them as escapes keeps the literal one string
// on every engine and changes nothing of the value the page receives.
std::string escapeLineSeparators(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (json.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out.push_back(json[i]);
    }
  }
  return out;
}

}  // namespace

Url HalvoWebOrigins::originFromEnvironment(std::string_view variable, const Url& fallback) {
  if (std::optional<Url> url = HalvoOrigins::originFromVariable(variable)) return *std::move(url);
  return fallback;
}

Url HalvoWebOrigins::auth() {
  const Url current = HalvoOrigins::current();
  const std::optional<std::string>& productionHost = HalvoOrigins::origin(false).host();
  const bool production = current.host() && current.host() == productionHost;
  return originFromEnvironment(kAuthOriginVariable,
                               production ? productionAuthOrigin() : developmentAuthOrigin());
}

const Url& HalvoWebOrigins::builtInAuth(bool dev) { return dev ? developmentAuthOrigin() : productionAuthOrigin(); }

Url HalvoWebOrigins::stepUp() {
  StepUpCache& cache = stepUpCache();
  const auto configuration = HalvoOrigins::configuration();
  {
    const std::lock_guard guard(cache.lock);
    if (cache.configuration == configuration && cache.origin) return *cache.origin;
  }
  // Worked out outside the lock, since it reads the environment; the first answer stored wins.
  Url origin = originFromEnvironment(kStepUpOriginVariable, productionAuthOrigin());
  const std::lock_guard guard(cache.lock);
  if (cache.configuration != configuration || !cache.origin) {
    cache.configuration = configuration;
    cache.origin = std::move(origin);
  }
  return *cache.origin;
}

bool HalvoWebOrigins::isSameOrigin(const Url& origin, const Url& url) {
  return lowerHost(origin) == lowerHost(url) && HalvoOrigins::effectivePort(origin) == HalvoOrigins::effectivePort(url);
}

bool HalvoWebOrigins::isAuthPage(const Url& url) {
  if (url.scheme() != "https" || hasUserInfo(url)) return false;
  std::string_view path = url.path();
  if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);

  if (isSameOrigin(auth(), url)) {
    for (const std::string_view authPath : kAuthPaths) {
      if (path == authPath) return true;
    }
  }
  return path == kStepUpPath && isSameOrigin(stepUp(), url);
}

bool HalvoWebOrigins::isAllowedFrame(const Url& frame, const std::optional<Url>& mainDocument) {
  if (!mainDocument) return false;
  const bool trustedMain = HalvoOrigins::isTrusted(*mainDocument);
  if (!trustedMain && !isAuthPage(*mainDocument)) return false;

  if (frame.absoluteString() == "about:blank" || frame.absoluteString() == "about:srcdoc") {
    return true;
  }
  if (HalvoOrigins::isTrusted(frame)) return true;

  // A blob URL carries the origin that minted it. Only the trusted application's own host and
  // port may have minted it: a subdomain or a sign-in page is another document's business.
  if (trustedMain && frame.scheme() == "blob") {
    const std::optional<Url> inner = Url::parse(std::string_view(frame.absoluteString()).substr(5));
    if (inner && HalvoOrigins::isTrusted(*inner) && inner->host() == mainDocument->host() &&
        HalvoOrigins::effectivePort(*inner) == HalvoOrigins::effectivePort(*mainDocument)) {
      return true;
    }
  }

  // The bot challenge embedded by the sign-in pages.
  return frame.scheme() == "https" && lowerHost(frame) == HALVO_CHALLENGE_PROVIDER_HOST &&
         HalvoOrigins::effectivePort(frame) == kDefaultHttpsPort && !hasUserInfo(frame);
}

bool HalvoWebOrigins::isTrusted(std::string_view protocol, std::string_view host, int port) {
  if (protocol != "https") return false;
  const Url current = HalvoOrigins::current();
  if ((port == 0 ? kDefaultHttpsPort : port) != HalvoOrigins::effectivePort(current)) return false;
  const std::optional<std::string> originHost = lowerHost(current);
  if (!originHost) return false;
  return isHostOrSubdomain(asciiLowercased(host), *originHost);
}

std::optional<std::string> HalvoWebOrigins::openTargetScript(std::string_view kind,
                                                             std::string_view id) {
  if (kind != "message" && kind != "call" && kind != "event") return std::nullopt;
  if (id.empty()) return std::nullopt;

  std::string literal;
  try {
    if (userPerceivedLength(id) > kMaxOpenTargetIdLength) return std::nullopt;
    literal = escapeLineSeparators(
        serializePlain(nlohmann::json{{"kind", std::string(kind)}, {"id", std::string(id)}}));
  } catch (const std::exception&) {
    // Text that is not UTF-8 (or too long to measure) cannot be handed to the page.
    return std::nullopt;
  }

  std::string script(scripts::open_target);
  const std::size_t at = script.find(kTargetPlaceholder);
  if (at == std::string::npos) return std::nullopt;
  script.replace(at, kTargetPlaceholder.size(), literal);
  return script;
}

std::optional<NativeOpenTarget> HalvoWebOrigins::parseDeepLink(const Url& url) {
  if (url.scheme() != "halvo") return std::nullopt;
  if (hasUserInfo(url) || url.port() || url.query() || url.fragment()) return std::nullopt;
  if (!url.host()) return std::nullopt;
  std::optional<std::string> kind = deepLinkKind(*url.host());
  if (!kind) return std::nullopt;

  const std::string& path = url.path();
  if (!path.starts_with('/')) return std::nullopt;
  const std::string id = path.substr(1);
  if (id.empty() || id.size() > kMaxDeepLinkIdLength) return std::nullopt;
  for (const char c : id) {
    if (!isIdentifierCharacter(c)) return std::nullopt;
  }
  return NativeOpenTarget{*std::move(kind), id};
}

}  // namespace halvo
