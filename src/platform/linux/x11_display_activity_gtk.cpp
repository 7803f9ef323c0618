#include "platform/linux/x11_display_activity_gtk.h"

#include <gdk/gdkx.h>

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include "platform/linux/glib_ptr.h"

namespace halvo {

struct X11DisplayActivity::State {
  GObjectPtr<GdkDisplay> gdkDisplay;
  Display* display = nullptr;
  // Asked once: a server that lacks an extension does not grow it later, and asking again would
  // only repeat Xlib's complaint about the missing extension.
  XScreenSaverInfo* screenSaver = nullptr;
  bool dpms = false;

  ~State() {
    if (screenSaver) XFree(screenSaver);
  }
};

X11DisplayActivity::X11DisplayActivity() : state_(std::make_unique<State>()) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  state_->gdkDisplay = GObjectPtr<GdkDisplay>::ref(display);
  state_->display = gdk_x11_display_get_xdisplay(display);
  int event = 0;
  int error = 0;
  if (XScreenSaverQueryExtension(state_->display, &event, &error)) state_->screenSaver = XScreenSaverAllocInfo();
  state_->dpms = DPMSQueryExtension(state_->display, &event, &error) && DPMSCapable(state_->display);
}

X11DisplayActivity::~X11DisplayActivity() = default;

std::optional<double> X11DisplayActivity::idleSeconds() {
  if (!state_->screenSaver) return std::nullopt;
  if (!XScreenSaverQueryInfo(state_->display, DefaultRootWindow(state_->display), state_->screenSaver)) {
    return std::nullopt;
  }
  return static_cast<double>(state_->screenSaver->idle) / 1000.0;
}

std::optional<bool> X11DisplayActivity::screensAsleep() {
  if (!state_->dpms) return std::nullopt;
  CARD16 level = DPMSModeOn;
  BOOL enabled = False;
  if (!DPMSInfo(state_->display, &level, &enabled)) return std::nullopt;
  // With DPMS turned off the displays never power down.
  return enabled && level != DPMSModeOn;
}

}  // namespace halvo
