#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/executor.h"

namespace halvo {

// Tells when the application becomes the active one: when it goes from having no focused window
// to having one. Focus moving from one of its windows to another passes through a moment in which
// neither has it (the desktop takes it from the one before giving it to the next), so a change is
// judged only once the focus has been left alone for kSettle; moving between our own windows is
// therefore no activation. Main loop only.
class ApplicationFocus {
 public:
  // Long enough for the desktop's focus-out and focus-in of one move to both arrive, short
  // enough that the user never notices the wait.
  static constexpr std::chrono::milliseconds kSettle{150};

  // `anyWindowActive` answers whether one of the application's windows has the focus now;
  // `didBecomeActive` is told of each activation. `executor` must outlive the tracker.
  ApplicationFocus(Executor& executor, std::function<bool()> anyWindowActive, std::function<void()> didBecomeActive);
  ~ApplicationFocus();
  ApplicationFocus(const ApplicationFocus&) = delete;
  ApplicationFocus& operator=(const ApplicationFocus&) = delete;

  // The focus of one of the application's windows changed.
  void focusChanged();

  bool isActive() const { return active_; }

 private:
  void settle();

  Executor& executor_;
  std::function<bool()> anyWindowActive_;
  std::function<void()> didBecomeActive_;
  std::optional<TimerId> pending_;
  bool active_ = false;
};

}  // namespace halvo
