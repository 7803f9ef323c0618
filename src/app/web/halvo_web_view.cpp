#include "app/web/halvo_web_view.h"

#include <utility>

#include "base/spawn.h"
#include "shared/halvo_origins.h"

namespace halvo {

std::shared_ptr<HalvoWebView> HalvoWebView::make(Executor& executor, Collaborators collaborators) {
  auto view = std::make_shared<HalvoWebView>(Passkey{}, executor, std::move(collaborators));
  std::weak_ptr<HalvoWebView> weak = view;
  const auto changed = [weak](const auto&) {
    if (auto self = weak.lock()) self->present();
  };
  view->needsSignIn_ = view->collaborators_.api->needsSignIn.subscribe(changed);
  view->loadError_ = view->collaborators_.model->loadError.subscribe(changed);
  view->isLoading_ = view->collaborators_.model->isLoading.subscribe(changed);
  view->present();
  return view;
}

HalvoWebView::HalvoWebView(Passkey, Executor& executor, Collaborators collaborators)
    : executor_(executor), collaborators_(std::move(collaborators)) {}

void HalvoWebView::present() {
  Appearance next;
  next.showsBanner = *collaborators_.api->needsSignIn;
  next.ready = ready_;
  next.offlineMessage = *collaborators_.model->loadError;
  next.offlineLoading = next.offlineMessage.has_value() && *collaborators_.model->isLoading;
  if (next != *appearance) appearance = std::move(next);
}

void HalvoWebView::start() {
  if (std::exchange(started_, true)) return;
  spawn(executor_, startTask(weak_from_this(), collaborators_.resolveDeployment));
}

Task<void> HalvoWebView::startTask(std::weak_ptr<HalvoWebView> weak, std::function<Task<void>()> resolveDeployment) {
  try {
    if (resolveDeployment) {
      auto resolving = resolveDeployment();
      co_await std::move(resolving);
    }
  } catch (...) {
    // The probe settles the origin or leaves it; either way the page opens on the current one.
  }
  if (auto self = weak.lock()) self->becomeReady();
}

void HalvoWebView::becomeReady() {
  ready_ = true;
  // Built before it is shown, so the first load goes to the origin the probe settled.
  if (collaborators_.buildWebView) collaborators_.buildWebView();
  present();
  reconnect();
}

void HalvoWebView::reconnect() {
  // The navigation tracker's watchdog gives the load its 60 s.
  collaborators_.model->load(HalvoOrigins::current());
}

}  // namespace halvo
