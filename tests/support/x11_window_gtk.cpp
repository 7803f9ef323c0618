/*
 * Xlib helpers on GTK's default display that read what the window manager made of a window. Reads
 * go through property(), which fetches 32-bit items under a GDK error trap and treats any failure
 * as absent. The state, desktop and active-window checks are built on it. closeFromTitleBar sends
 * the standard close request to the root window.
 */
#include "support/x11_window_gtk.h"

#include <algorithm>

namespace halvo::test {

Display* xDisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

Atom atom(const char* name) { return XInternAtom(xDisplay(), name, False); }

::Window xidOf(GtkWidget* window) { return GDK_WINDOW_XID(gtk_widget_get_window(window)); }

std::optional<std::vector<unsigned long>> property(::Window window, const char* name, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  // The trap keeps an X error, such as a window that no longer exists, from aborting the test; the
  // read then fails through its status or type.
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  // This reads at most 1024 items from offset 0 and does not delete the property. Any items past
  // 1024 stay in `remaining` and are not read.
  const int status = XGetWindowProperty(xDisplay(), window, atom(name), 0, 1024, False, type, &actualType, &format,
                                        &count, &remaining, &data);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  // A non-Success status, a property that does not exist, or 8- or 16-bit items all count as
  // absent. Any buffer Xlib allocated is still freed.
  if (status != Success || actualType == None || format != 32) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  const auto* items = reinterpret_cast<const unsigned long*>(data);
  std::vector<unsigned long> values;
  // Xlib hands over 32-bit items as C longs, which are sign-extended on 64-bit systems. Masking to
  // the low 32 bits lets 0xFFFFFFFF compare as written.
  for (unsigned long i = 0; i < count; ++i) values.push_back(items[i] & 0xFFFFFFFFUL);
  XFree(data);
  return values;
}

bool hasState(::Window window, const char* state) {
  const auto states = property(window, "_NET_WM_STATE", XA_ATOM);
  return states && std::find(states->begin(), states->end(), atom(state)) != states->end();
}

bool isOnAllDesktops(::Window window) {
  const auto desktop = property(window, "_NET_WM_DESKTOP", XA_CARDINAL);
  // Either the sticky state or the desktop value 0xFFFFFFFF, which EWMH reserves for all desktops,
  // counts.
  return hasState(window, "_NET_WM_STATE_STICKY") || (desktop && !desktop->empty() && desktop->front() == 0xFFFFFFFFUL);
}

std::optional<::Window> activeWindow() {
  const auto active = property(DefaultRootWindow(xDisplay()), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active || active->empty()) return std::nullopt;
  return active->front();
}

void closeFromTitleBar(::Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom("_NET_CLOSE_WINDOW");
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // from a pager or the user
  // EWMH client messages go to the root window with both substructure masks so the window manager
  // receives them. XFlush sends the message now, since nothing waits for a reply.
  XSendEvent(xDisplay(), DefaultRootWindow(xDisplay()), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XFlush(xDisplay());
}

}  // namespace halvo::test
