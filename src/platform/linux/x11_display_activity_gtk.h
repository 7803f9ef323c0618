#pragma once

#include <memory>
#include <optional>

#include "platform/linux/display_activity.h"

namespace halvo {

// The X server behind GDK's default display: the idle time from the screen-saver extension and
// the displays' power from DPMS. On a display that is not X11, or a server without the extension
// in question, the answer is none. Build it after GTK is initialised; it keeps the display open.
class X11DisplayActivity final : public DisplayActivity {
 public:
  X11DisplayActivity();
  ~X11DisplayActivity() override;
  X11DisplayActivity(const X11DisplayActivity&) = delete;
  X11DisplayActivity& operator=(const X11DisplayActivity&) = delete;

  std::optional<double> idleSeconds() override;
  std::optional<bool> screensAsleep() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halvo
