#include "app/calls/halvo_call_windows_gtk.h"

#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

#include "app/calls/floating_panel_gtk.h"
#include "platform/linux/glib_signal.h"
#include "platform/linux/webkit_web_view_gtk.h"

namespace halvo {
namespace {

class GtkCallPanelWindow final : public CallPanelWindow {
 public:
  GtkCallPanelWindow(GtkWidget* child, PanelSize size, CallPanelHost::Actions actions)
      : actions_(std::move(actions)), child_(child) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref(window_);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(HalvoCallWindows::kDefaultTitle).c_str());
    makeFloatingPanel(GTK_WINDOW(window_));
    // Appearing does not take the keyboard from anyone; a click in the call still does.
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    GdkGeometry limits{};
    limits.min_width = HalvoCallWindows::kMinimumSize.width;
    limits.min_height = HalvoCallWindows::kMinimumSize.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_default_size(GTK_WINDOW(window_), size.width, size.height);
    gtk_container_add(GTK_CONTAINER(window_), child_);
    deleteEvent_ = SignalConnection::connect(window_, "delete-event", &onDelete, this);
    destroyed_ = SignalConnection::connect(window_, "destroy", &onDestroy, this);
  }

  ~GtkCallPanelWindow() override {
    close();
    g_object_unref(window_);
  }

  GtkCallPanelWindow(const GtkCallPanelWindow&) = delete;
  GtkCallPanelWindow& operator=(const GtkCallPanelWindow&) = delete;

  // Window titles are never read as markup.
  void setTitle(const std::string& title) override { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }

  void setLevel(CallPanelLevel) override { gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE); }

  PanelRect frame() const override {
    GdkWindow* surface = gtk_widget_get_window(window_);
    if (surface != nullptr && gtk_widget_get_mapped(window_)) {
      GdkRectangle extents{};
      gdk_window_get_frame_extents(surface, &extents);
      return PanelRect{extents.x, extents.y, extents.width, extents.height};
    }
    // Not on screen yet: the window manager has not added its decorations.
    gint x = 0;
    gint y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    const PanelSize content = contentSize();
    return PanelRect{x, y, content.width, content.height};
  }

  PanelSize contentSize() const override {
    gint width = 0;
    gint height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    return PanelSize{width, height};
  }

  void setContentSize(PanelSize size) override { gtk_window_resize(GTK_WINDOW(window_), size.width, size.height); }

  void moveTo(PanelPoint point) override {
    gtk_window_set_gravity(GTK_WINDOW(window_), GDK_GRAVITY_NORTH_WEST);
    gtk_window_move(GTK_WINDOW(window_), point.x, point.y);
  }

  void orderFront() override {
    gtk_widget_show_all(window_);
    if (GdkWindow* surface = gtk_widget_get_window(window_)) gdk_window_raise(surface);
  }

  void requestAttention() override { gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE); }
  void cancelAttention() override { gtk_window_set_urgency_hint(GTK_WINDOW(window_), FALSE); }

  void close() override {
    if (closed_) return;
    closed_ = true;
    deleteEvent_.disconnect();
    destroyed_.disconnect();
    // The view belongs to its adapter, which lets it go on its own time; only the window goes now.
    if (gtk_widget_get_parent(child_) == window_) gtk_container_remove(GTK_CONTAINER(window_), child_);
    gtk_widget_destroy(window_);
  }

 private:
  // The close button: the owner tears the call window down, closing this panel. The handler copies
  // the action and touches nothing of this object after calling it.
  static gboolean onDelete(GtkWidget* window, GdkEvent*, gpointer data) {
    const auto willClose = static_cast<GtkCallPanelWindow*>(data)->actions_.willClose;
    if (willClose) {
      willClose();
    } else {
      gtk_widget_hide(window);
    }
    return TRUE;
  }

  // Another X client destroyed the window. The view is taken out before the window destroys what
  // it holds, since it belongs to its adapter; then the owner tears the call window down as the
  // close button would. The handler touches nothing of this object after calling it.
  static void onDestroy(GtkWidget* window, gpointer data) {
    auto* self = static_cast<GtkCallPanelWindow*>(data);
    self->closed_ = true;
    self->deleteEvent_.disconnect();
    if (gtk_widget_get_parent(self->child_) == window) gtk_container_remove(GTK_CONTAINER(window), self->child_);
    const auto willClose = self->actions_.willClose;
    if (willClose) willClose();
  }

  CallPanelHost::Actions actions_;
  GtkWidget* window_ = nullptr;
  GtkWidget* child_ = nullptr;
  SignalConnection deleteEvent_;
  SignalConnection destroyed_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<CallPanelWindow> GtkCallPanelHost::makePanel(WebView& child, PanelSize size, Actions actions) {
  auto* view = dynamic_cast<WebKitWebViewAdapter*>(&child);
  if (view == nullptr) return nullptr;
  return std::make_unique<GtkCallPanelWindow>(view->widget(), size, std::move(actions));
}

std::vector<PanelScreen> GtkCallPanelHost::screens() const { return desktopScreens(); }

std::optional<std::size_t> GtkCallPanelHost::mainScreen() const { return desktopMainScreen(); }

std::optional<std::size_t> GtkCallPanelHost::screenOf(const WebView& view) const {
  const auto* adapter = dynamic_cast<const WebKitWebViewAdapter*>(&view);
  if (adapter == nullptr) return std::nullopt;
  GtkWidget* toplevel = gtk_widget_get_toplevel(adapter->widget());
  GdkWindow* surface = toplevel != nullptr && gtk_widget_is_toplevel(toplevel) ? gtk_widget_get_window(toplevel) : nullptr;
  GdkDisplay* display = gdk_display_get_default();
  if (surface == nullptr || display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, surface);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (gdk_display_get_monitor(display, i) == monitor) return static_cast<std::size_t>(i);
  }
  return std::nullopt;
}

std::optional<PanelPoint> GtkCallPanelHost::pointer() const { return desktopPointer(); }

bool GtkCallPanelHost::applicationIsActive() const { return halvo::applicationIsActive(); }

}  // namespace halvo
