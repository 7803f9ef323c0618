#include "app/web/halvo_deployment_probe.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/web/halvo_origins_web.h"
#include "base/json.h"
#include "base/scope_guard.h"
#include "shared/halvo_origins.h"

namespace halvo {
namespace {

constexpr std::string_view kJsonMediaType = "application/json";
constexpr std::string_view kLoginPath = "/login";
constexpr std::string_view kRedirectItem = "redirectUrl";
constexpr int kDefaultHttpsPort = 443;

// The sign-in link a visitor who is not signed in is sent to: "/login" on the deployment's own
// auth host, coming back to the deployment's origin. Anything else is some other web
// application (a parking page, a captive portal, a half-finished deployment).
bool isExpectedLoginUrl(const Url& url, const ProbedDeployment& deployment) {
  if (url.scheme() != "https") return false;
  if (url.host() != deployment.authHost) return false;
  if (url.port() && *url.port() != kDefaultHttpsPort) return false;
  if (url.user() || url.password()) return false;
  if (url.path() != kLoginPath) return false;
  if (url.fragment()) return false;
  const std::optional<std::vector<Url::QueryItem>> items = url.queryItems();
  if (!items) return false;
  const auto isRedirect = [](const Url::QueryItem& item) { return item.name == kRedirectItem; };
  if (std::count_if(items->begin(), items->end(), isRedirect) != 1) return false;
  const auto redirect = std::find_if(items->begin(), items->end(), isRedirect);
  return redirect->value == deployment.origin.absoluteString();
}

Task<bool> probeTask(ProbedDeployment deployment, std::shared_ptr<HttpTransport> transport) {
  const std::string url = deployment.sessionUrl();
  HttpRequest request{
      .method = "GET",
      .url = url,
      .headers =
          {
              {"Accept", std::string(kJsonMediaType)},
              {"Cache-Control", "no-store"},
              {"User-Agent", std::string(HalvoDeploymentProbe::kUserAgent)},
          },
      .body = std::nullopt,
  };

  HttpResponseHead head;
  std::string body;
  try {
    auto sending = transport->send(std::move(request));
    const std::unique_ptr<HttpExchange> exchange = co_await std::move(sending);
    // The transfer stops on every way out, so nothing more is read once the answer is judged.
    const ScopeGuard stopTransfer([&exchange]() { exchange->cancel(); });

    head = exchange->head();
    if (head.declaredLength && *head.declaredLength > HalvoDeploymentProbe::kMaxAnswerBytes) co_return false;
    if (head.status != 200 || head.mediaType != kJsonMediaType) co_return false;
    for (;;) {
      auto reading = exchange->nextChunk();
      const std::optional<std::string> chunk = co_await std::move(reading);
      if (!chunk) break;
      if (chunk->size() > HalvoDeploymentProbe::kMaxAnswerBytes - body.size()) co_return false;
      body += *chunk;
    }
  } catch (const TransportError&) {
    // Time-outs, refused connections and TLS failures all mean the deployment is not live.
    co_return false;
  }
  co_return HalvoDeploymentProbe::acceptsProbeResponse(body, head, url, deployment);
}

Task<bool> probeOn(bool dev, std::shared_ptr<HttpTransportFactory> factory) {
  // The transport lives in this frame: it is dropped, and its connections closed, when the probe
  // ends.
  std::shared_ptr<HttpTransport> transport = factory->makeTransport(HalvoDeploymentProbe::kTransportLimits);
  auto probing = HalvoDeploymentProbe::probe(dev, std::move(transport));
  co_return co_await std::move(probing);
}

Task<void> resolution(std::shared_ptr<const NativeAPI> api, HalvoDeploymentProbe::Probe probe) {
  if (!HalvoOrigins::usesDevFallback()) co_return;
  // A restored session brought its own origin, which stays.
  if (api->session.get()) co_return;
  auto probing = probe();
  const bool passed = co_await std::move(probing);
  // A session installed while the probe ran set the origin it belongs to; the probe's answer
  // must not move it away.
  if (api->session.get()) co_return;
  HalvoDeploymentProbe::useDeployment(!passed);
}

Task<void> nothingToSettle() { co_return; }

DeploymentResolution& processResolution() {
  static DeploymentResolution resolution;
  return resolution;
}

}  // namespace

ProbedDeployment ProbedDeployment::of(bool dev) {
  return ProbedDeployment{HalvoOrigins::origin(dev), HalvoWebOrigins::builtInAuth(dev).host().value_or("")};
}

std::string ProbedDeployment::sessionUrl() const {
  const std::optional<Url> url = origin.resolve(HalvoDeploymentProbe::kSessionPath);
  return url ? url->absoluteString() : std::string();
}

Task<void> HalvoDeploymentProbe::resolveDeployment(std::shared_ptr<const NativeAPI> api, Probe probe) {
  return processResolution().resolve(std::move(api), std::move(probe));
}

HalvoDeploymentProbe::Probe HalvoDeploymentProbe::defaultProbe(std::shared_ptr<HttpTransportFactory> factory) {
  return [factory = std::move(factory)]() { return probeOn(false, factory); };
}

Task<bool> HalvoDeploymentProbe::probe(bool dev, std::shared_ptr<HttpTransport> transport) {
  return probeTask(ProbedDeployment::of(dev), std::move(transport));
}

Task<bool> HalvoDeploymentProbe::probe(ProbedDeployment deployment, std::shared_ptr<HttpTransport> transport) {
  return probeTask(std::move(deployment), std::move(transport));
}

bool HalvoDeploymentProbe::acceptsProbeResponse(std::string_view bytes, const HttpResponseHead& head,
                                                std::string_view answeredUrl, bool dev) {
  return acceptsProbeResponse(bytes, head, answeredUrl, ProbedDeployment::of(dev));
}

bool HalvoDeploymentProbe::acceptsProbeResponse(std::string_view bytes, const HttpResponseHead& head,
                                                std::string_view answeredUrl, const ProbedDeployment& deployment) {
  // An answer from anywhere else (a redirect's target) says nothing about this deployment.
  const std::string probedUrl = deployment.sessionUrl();
  if (probedUrl.empty() || answeredUrl != probedUrl) return false;
  if (head.status != 200 || head.mediaType != kJsonMediaType) return false;
  if (bytes.size() > kMaxAnswerBytes) return false;

  const std::optional<nlohmann::json> answer = parseJsonObject(bytes);
  if (!answer) return false;

  const auto identity = answer->find("identity");
  if (identity == answer->end() || !identity->is_null()) return false;
  const auto preview = answer->find("preview");
  if (preview == answer->end() || !preview->is_boolean() || preview->get<bool>()) return false;
  const auto login = answer->find("loginUrl");
  if (login == answer->end() || !login->is_string()) return false;
  const std::optional<Url> loginUrl = Url::parse(login->get_ref<const std::string&>());
  return loginUrl && isExpectedLoginUrl(*loginUrl, deployment);
}

void HalvoDeploymentProbe::useDeployment(bool dev) {
  if (!HalvoOrigins::usesDevFallback()) return;
  // Both fixed origins are known while the fallback is on, so this always takes.
  HalvoOrigins::set(HalvoOrigins::origin(dev).absoluteString());
}

Task<void> DeploymentResolution::resolve(std::shared_ptr<const NativeAPI> api, HalvoDeploymentProbe::Probe probe) {
  // With a fixed origin, or a restored session that brought its own, there is nothing to settle,
  // now or later: the caller goes on in the same turn of the loop, and the page opens before the
  // work queued behind it rather than after.
  if (!task_ && (!HalvoOrigins::usesDevFallback() || api->session.get())) settled_ = true;
  if (settled_) return nothingToSettle();
  if (!task_) {
    // The work runs once; its arguments move into it, so the owner and the probe are released as
    // soon as it has settled rather than held for the rest of the process.
    task_.emplace([api = std::move(api), probe = std::move(probe)]() mutable {
      return resolution(std::move(api), std::move(probe));
    });
  }
  return task_->get();
}

}  // namespace halvo
