#pragma once

#include <memory>

#include "platform/top_level_window.h"

namespace halvo {

// The main window's controller. Closing the main window only hides it while the application
// runs: the window, its web view and the page stay alive, and the application keeps running until
// the user quits, which is when the window may really close. The composition root makes the one
// instance; the application delegate and the scene use its window, `isFrontmost` and
// `terminating`. Main loop only.
class HalvoMainWindow {
 public:
  // Takes `window` over as the main window; attaching the held window again changes nothing.
  void attach(std::shared_ptr<TopLevelWindow> window);

  // The main window once attached; none before.
  const std::shared_ptr<TopLevelWindow>& window() const { return window_; }

  // True only when a window is held and it is shown, not iconified and has the desktop's focus
  // (which also means the application is active).
  bool isFrontmost() const;

  // Set when quitting begins; never cleared.
  bool terminating() const { return terminating_; }
  void setTerminating() { terminating_ = true; }

  // The user (or the desktop) asks to close `window`: while the application runs it is hidden
  // and stays alive, and the answer is false; once quitting has begun the answer is true and the
  // window closes for real.
  bool windowShouldClose(TopLevelWindow& window);

 private:
  std::shared_ptr<TopLevelWindow> window_;
  bool terminating_ = false;
};

}  // namespace halvo
