/*
 * GTK 3 helpers shared by the floating panels: one marks a window as a utility window kept above
 * the others, on every workspace and out of the task bar and pager, and the rest read the default
 * display's monitors, primary monitor, pointer position and whether any of the application's
 * windows has the focus. The display queries read the display afresh at each call and return
 * nothing, or none, when there is no default display.
 */
#include "app/calls/floating_panel_gtk.h"

namespace halvo {

void makeFloatingPanel(GtkWindow* window) {
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_stick(window);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
}

std::vector<PanelScreen> desktopScreens() {
  std::vector<PanelScreen> screens;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return screens;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle frame{};
    GdkRectangle workArea{};
    gdk_monitor_get_geometry(monitor, &frame);
    gdk_monitor_get_workarea(monitor, &workArea);
    // The frame is the monitor's whole geometry and the work area its usable part; the display's
    // order is kept, so an index here is the one desktopMainScreen returns.
    screens.push_back(PanelScreen{{frame.x, frame.y, frame.width, frame.height},
                                  {workArea.x, workArea.y, workArea.width, workArea.height}});
  }
  return screens;
}

std::optional<std::size_t> desktopMainScreen() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  const int count = gdk_display_get_n_monitors(display);
  if (count <= 0) return std::nullopt;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0; i < count; ++i) {
    // With no primary monitor the pointer is null and matches no monitor, so the loop ends and the
    // first monitor is used; with three monitors and the second primary, the result is 1.
    if (gdk_display_get_monitor(display, i) == primary) return static_cast<std::size_t>(i);
  }
  // Without a primary monitor the first one stands in for it.
  return 0;
}

std::optional<PanelPoint> desktopPointer() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* device = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (device == nullptr) return std::nullopt;
  gint x = 0;
  gint y = 0;
  // A null screen argument leaves the pointer in the display's root coordinates, the same space as
  // the monitor frames, so a frame can test whether it contains the point.
  gdk_device_get_position(device, nullptr, &x, &y);
  return PanelPoint{x, y};
}

bool applicationIsActive() {
  GList* windows = gtk_window_list_toplevels();
  bool active = false;
  for (GList* item = windows; item != nullptr && !active; item = item->next) {
    active = gtk_window_is_active(GTK_WINDOW(item->data)) != FALSE;
  }
  // The list owns no windows, so freeing the list alone is enough.
  g_list_free(windows);
  return active;
}

}  // namespace halvo
