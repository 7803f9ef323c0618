#include "shared/halvo_origins.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/text.h"

namespace halvo {
namespace {

constexpr int kDefaultHttpsPort = 443;
constexpr std::string_view kOriginVariable = "HALVO_ORIGIN";

std::shared_ptr<const HalvoOrigins::Configuration> makeConfiguration(
    std::shared_ptr<const Environment> environment, const Bundle& mainBundle) {
  if (!environment) environment = std::make_shared<ProcessEnvironment>();
  return std::make_shared<const HalvoOrigins::Configuration>(
      HalvoOrigins::Configuration{std::move(environment), mainBundle.string("HalvoDeployment")});
}

// An override must name an https origin with a host; user information is refused so that no
// credential can ride along into every request and page load.
std::optional<Url> originFrom(const HalvoOrigins::Configuration& configuration,
                              std::string_view name) {
  const std::optional<std::string> value = configuration.environment->get(name);
  if (!value) return std::nullopt;
  std::optional<Url> url = Url::parse(*value);
  if (!url || url->scheme() != "https" || !url->host() || url->user() || url->password()) {
    return std::nullopt;
  }
  return url;
}

// The starting origin: the override when there is one, else the development web origin. Only a
// restored installation or the deployment probe ever moves it to the production web origin.
Url startingOrigin(const HalvoOrigins::Configuration& configuration) {
  if (std::optional<Url> url = originFrom(configuration, kOriginVariable)) return *std::move(url);
  return HalvoOrigins::origin(true);
}

// The process-wide state. `lock` guards `current` only and is held just for a copy or an
// assignment: nothing is called out while it is held, so it can never take part in a deadlock.
struct State {
  std::mutex configurationLock;
  std::shared_ptr<const HalvoOrigins::Configuration> configuration;

  std::mutex lock;
  std::optional<Url> current;
};

State& state() {
  static State instance;
  return instance;
}

}  // namespace

void HalvoOrigins::configure(std::shared_ptr<const Environment> environment,
                             const Bundle& mainBundle) {
  auto configuration = makeConfiguration(std::move(environment), mainBundle);
  Url starting = startingOrigin(*configuration);
  State& s = state();
  {
    const std::lock_guard guard(s.configurationLock);
    s.configuration = std::move(configuration);
  }
  const std::lock_guard guard(s.lock);
  s.current = std::move(starting);
}

std::shared_ptr<const HalvoOrigins::Configuration> HalvoOrigins::configuration() {
  State& s = state();
  const std::lock_guard guard(s.configurationLock);
  if (!s.configuration) {
    s.configuration = makeConfiguration(std::make_shared<ProcessEnvironment>(), Bundle::main());
  }
  return s.configuration;
}

std::optional<std::string> HalvoOrigins::environmentOverride() {
  // The URL keeps the text it was parsed from, so this is the variable's value unchanged.
  if (const std::optional<Url> url = originFrom(*configuration(), kOriginVariable)) {
    return url->absoluteString();
  }
  return std::nullopt;
}

std::optional<Url> HalvoOrigins::originFromVariable(std::string_view name) {
  return originFrom(*configuration(), name);
}

bool HalvoOrigins::usesDevFallback() {
  const auto configuration = HalvoOrigins::configuration();
  if (originFrom(*configuration, kOriginVariable)) return false;
  return configuration->deployment == kDevFallbackDeployment;
}

const Url& HalvoOrigins::origin(bool dev) {
  static const Url production = builtIn(HALVO_PRODUCTION_ORIGIN);
  static const Url development = builtIn(HALVO_DEVELOPMENT_ORIGIN);
  return dev ? development : production;
}

Url HalvoOrigins::current() {
  State& s = state();
  {
    const std::lock_guard guard(s.lock);
    if (s.current) return *s.current;
  }
  // First use without configure(): the starting origin is worked out outside the lock, since it
  // reads the environment, and the first value stored wins.
  Url starting = startingOrigin(*configuration());
  const std::lock_guard guard(s.lock);
  if (!s.current) s.current = std::move(starting);
  return *s.current;
}

bool HalvoOrigins::isKnown(std::string_view origin) {
  if (origin == current().absoluteString()) return true;
  if (!usesDevFallback()) return false;
  return origin == HalvoOrigins::origin(false).absoluteString() ||
         origin == HalvoOrigins::origin(true).absoluteString();
}

bool HalvoOrigins::set(std::string_view origin) {
  if (!isKnown(origin)) return false;
  std::optional<Url> url = Url::parse(origin);
  if (!url) return false;
  State& s = state();
  const std::lock_guard guard(s.lock);
  s.current = *std::move(url);
  return true;
}

bool HalvoOrigins::isTrusted(const Url& url) {
  if (url.scheme() != "https") return false;
  if (url.user() || url.password()) return false;
  const Url origin = current();
  if (effectivePort(url) != effectivePort(origin)) return false;
  if (!url.host() || !origin.host()) return false;
  const std::string host = asciiLowercased(*url.host());
  const std::string originHost = asciiLowercased(*origin.host());
  return host == originHost || host.ends_with("." + originHost);
}

int HalvoOrigins::effectivePort(const Url& url) { return url.port().value_or(kDefaultHttpsPort); }

// One that does not parse is a broken build, not something to run with.
Url HalvoOrigins::builtIn(const char* text) {
  std::optional<Url> url = Url::parse(text);
  if (!url) throw std::logic_error("a built-in web origin is not a URL");
  return *std::move(url);
}

}  // namespace halvo
