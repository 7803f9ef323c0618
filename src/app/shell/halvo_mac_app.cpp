/*
 * Turns deep-link text into an open request on the runtime, and reloads the web view at the
 * current origin.
 */
#include "app/shell/halvo_mac_app.h"

#include <optional>
#include <utility>

#include "app/web/halvo_origins_web.h"
#include "base/url.h"
#include "shared/halvo_origins.h"

namespace halvo {

HalvoMacApp::HalvoMacApp(std::shared_ptr<MacRuntime> runtime) : runtime_(std::move(runtime)) {}

// Returns false, with nothing opened, when the text is no URL or the URL is not a deep link
// HalvoWebOrigins recognises.
bool HalvoMacApp::openDeepLink(std::string_view text) {
  const std::optional<Url> url = Url::parse(text);
  if (!url) return false;
  const std::optional<NativeOpenTarget> target = HalvoWebOrigins::parseDeepLink(*url);
  if (!target) return false;
  runtime_->openTarget(target->kind, target->id);
  return true;
}

void HalvoMacApp::reloadHalvo() { runtime_->web->load(HalvoOrigins::current()); }

}  // namespace halvo
