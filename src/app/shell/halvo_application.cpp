/*
 * Turns deep-link text into a runtime call that opens its target, and reloads the current origin.
 */
#include "app/shell/halvo_application.h"

#include <optional>
#include <utility>

#include "app/web/halvo_origins_web.h"
#include "base/url.h"
#include "shared/halvo_origins.h"

namespace halvo {

HalvoApplication::HalvoApplication(std::shared_ptr<AppRuntime> runtime) : runtime_(std::move(runtime)) {}

bool HalvoApplication::openDeepLink(std::string_view text) {
  // Text that does not parse as a URL, or a URL that parseDeepLink rejects, gives false and
  // changes nothing.
  const std::optional<Url> url = Url::parse(text);
  if (!url) return false;
  const std::optional<NativeOpenTarget> target = HalvoWebOrigins::parseDeepLink(*url);
  if (!target) return false;
  runtime_->openTarget(target->kind, target->id);
  return true;
}

void HalvoApplication::reloadHalvo() { runtime_->web->load(HalvoOrigins::current()); }

}  // namespace halvo
