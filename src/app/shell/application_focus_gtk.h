#pragma once

#include <functional>

namespace halvo {

// Tells of every change of the keyboard focus of any top-level window of this process: the
// application's own windows, and the dialogs and floating panels (call windows, the consent
// prompt, the save panel) that GTK does not count as the application's, so that focus moving
// from another program straight to one of them is seen like focus moving to the main window.
// Windows are watched from their first showing; those already shown are watched from the start.
//
// At most one exists at a time, on the main loop. A window keeps its watch for its whole life
// and, once this is gone, tells nobody.
class WindowFocusChanges {
 public:
  explicit WindowFocusChanges(std::function<void()> changed);
  ~WindowFocusChanges();
  WindowFocusChanges(const WindowFocusChanges&) = delete;
  WindowFocusChanges& operator=(const WindowFocusChanges&) = delete;

 private:
  std::function<void()> changed_;
  unsigned long hook_ = 0;
};

}  // namespace halvo
