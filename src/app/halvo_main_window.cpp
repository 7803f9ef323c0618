/*
 * Holds the main window and decides close requests: before quitting, a close only hides the
 * window; afterwards it really closes.
 */
#include "app/halvo_main_window.h"

#include <utility>

namespace halvo {

void HalvoMainWindow::attach(std::shared_ptr<TopLevelWindow> window) {
  if (window == window_) return;
  window_ = std::move(window);
}

bool HalvoMainWindow::isFrontmost() const {
  return window_ && window_->isActive() && window_->isVisible() && !window_->isIconified();
}

bool HalvoMainWindow::windowShouldClose(TopLevelWindow& window) {
  if (terminating_) return true;
  window.hide();
  return false;
}

}  // namespace halvo
