#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/native/native_api.h"
#include "base/shared_task.h"
#include "base/task.h"
#include "base/url.h"
#include "platform/http_transport.h"
#include "platform/http_transport_factory.h"

namespace halvo {

// A web application the deployment probe can ask: its origin, and the host its sign-in pages must
// be on for the answer to count.
struct ProbedDeployment {
  Url origin;
  std::string authHost;

  // The build's production (false) or development (true) web origin with its built-in auth host.
  static ProbedDeployment of(bool dev);

  // The absolute URL of the session endpoint on `origin`.
  std::string sessionUrl() const;
};

// The deployment probe: in a build whose "HalvoDeployment" is "production-with-dev-fallback", the
// application asks the production web application, once per process and before the main window
// builds its web view, whether it is live. It fetches the session endpoint without cookies and
// checks that the answer is exactly what that deployment tells a visitor who is not signed in. A
// passing answer makes the production web origin the current one; anything else (no answer in
// time, a transport error, a redirect, an unexpected answer) the development web origin. A session
// restored at start-up keeps the origin it was stored with, and then nothing is asked.
//
// These are members of the origin rules, like HalvoWebOrigins: where the design says
// `HalvoOrigins.resolveDeployment`, the code says `HalvoDeploymentProbe::resolveDeployment`.
struct HalvoDeploymentProbe {
  // The probe operation: whether the production deployment answered as expected. It never throws.
  using Probe = std::function<Task<bool>()>;

  static constexpr std::string_view kSessionPath = "/api/halvo/session";
  static constexpr std::string_view kUserAgent = "Vantrel-Halvo/1.0";
  // A live deployment answers at once; the window shows only a progress indicator meanwhile, so
  // the probe gives up after 4 s without data and after 5 s in all.
  static constexpr HttpTransport::Limits kTransportLimits{std::chrono::seconds(4), std::chrono::seconds(5)};
  // A visitor's session answer is a few hundred bytes; nothing larger is read.
  static constexpr std::size_t kMaxAnswerBytes = 16'384;

  // Settles the current origin, once per process: the first call starts the resolution with its
  // arguments and every call, during or after it, awaits that one run whatever its own arguments.
  // On the main loop; its only caller is the main web view's start.
  static Task<void> resolveDeployment(std::shared_ptr<const NativeAPI> api, Probe probe);

  // The probe the main web view passes: the production deployment, on a transport of its own made
  // by `factory` with the probe's limits and dropped when the probe ends.
  static Probe defaultProbe(std::shared_ptr<HttpTransportFactory> factory);

  // Asks the production (false) or development (true) deployment on `transport`.
  static Task<bool> probe(bool dev, std::shared_ptr<HttpTransport> transport);
  // Asks any deployment; the rule is the same.
  static Task<bool> probe(ProbedDeployment deployment, std::shared_ptr<HttpTransport> transport);

  // Whether an answer, read whole, is what the deployment tells a visitor who is not signed in:
  // from the probed URL itself, status 200, "application/json", at most 16,384 bytes, and a JSON
  // object with "identity" null, "preview" the Boolean false (a number 0 does not count), and
  // "loginUrl" the https URL "/login" on the deployment's auth host (no other port than 443, no
  // user information, no fragment) whose query has exactly one "redirectUrl" item, equal to the
  // deployment's origin.
  static bool acceptsProbeResponse(std::string_view bytes, const HttpResponseHead& head,
                                   std::string_view answeredUrl, bool dev);
  static bool acceptsProbeResponse(std::string_view bytes, const HttpResponseHead& head,
                                   std::string_view answeredUrl, const ProbedDeployment& deployment);

  // Makes the development (true) or production (false) web origin the current one; does nothing
  // unless the development fallback is on.
  static void useDeployment(bool dev);
};

// One resolution of the deployment, started by the first call of `resolve` and shared by every
// caller after it. The process has one (behind HalvoDeploymentProbe::resolveDeployment); tests
// make their own.
//
// The resolution: nothing changes while the fallback is off or a native session is held;
// otherwise the probe runs, and when no session was installed meanwhile its result picks the
// production or the development web origin.
class DeploymentResolution {
 public:
  Task<void> resolve(std::shared_ptr<const NativeAPI> api, HalvoDeploymentProbe::Probe probe);

 private:
  std::optional<SharedTask<void>> task_;
  // Settled without a run: nothing was to be settled at the first call.
  bool settled_ = false;
};

}  // namespace halvo
