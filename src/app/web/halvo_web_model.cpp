#include "app/web/halvo_web_model.h"

#include <algorithm>
#include <utility>

#include "shared/halvo_origins.h"

namespace halvo {

void HalvoWebModel::setUnreadCount(std::int64_t count) {
  unreadCount_ = static_cast<int>(std::clamp<std::int64_t>(count, 0, kUnreadLimit));
}

Subscription HalvoWebModel::observeUnreadCount(Published<int>::Observer observer) {
  return unreadCount_.subscribe(std::move(observer));
}

void HalvoWebModel::load(const Url& url) {
  const auto view = webView.lock();
  if (!view) return;
  loadError = std::nullopt;
  isLoading = true;
  navigation.begin(view->load(url));
}

void HalvoWebModel::flushPendingOpenScript() {
  const auto view = webView.lock();
  if (!view) return;
  const auto url = view->url();
  if (!url || !HalvoOrigins::isTrusted(*url)) return;
  if (*isLoading || !pendingOpenScript) return;
  std::string script = std::exchange(pendingOpenScript, std::nullopt).value();
  view->evaluateJavaScript(std::move(script));
}

bool HalvoWebModel::navigationStarted(NavigationToken started) {
  navigation.begin(started);
  if (navigation.current() != started) return false;
  isLoading = true;
  loadError = std::nullopt;
  return true;
}

bool HalvoWebModel::navigationFinished(NavigationToken finished) {
  if (navigation.current() != finished) return false;
  isLoading = false;
  loadError = std::nullopt;
  flushPendingOpenScript();
  return true;
}

bool HalvoWebModel::navigationFailed(NavigationToken failed, const NavigationError& error) {
  if (navigation.isReportableFailure(error, failed)) {
    isLoading = false;
    loadError = error.message;
    return true;
  }
  // A load of the current navigation that was cancelled, stopped by the page, refused at its answer
  // or turned into a download never finishes: the engine reports no finish after it. The page it
  // would have replaced stays, so loading ends here, with no text, and a waiting open-target script
  // runs on that page; otherwise a notification tap or a deep link would never reach it.
  if (navigation.current() == failed && *isLoading) {
    isLoading = false;
    flushPendingOpenScript();
  }
  return false;
}

void HalvoWebModel::webProcessTerminated() {
  isLoading = false;
  loadError = std::string(kReloadNeededText);
}

}  // namespace halvo
