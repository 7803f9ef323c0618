/*
 * Builds the GTK main window and routes its delete and destroy signals to HalvoMainWindow's close
 * rule. The controller holds the window strongly while the window holds the controller only
 * weakly, so the two never keep each other alive. Once GTK destroys the window, the stored pointer
 * becomes null, and every query then answers as if there were no window.
 */
#include "app/halvo_main_window_gtk.h"

#include <utility>

#include "platform/linux/callback_boundary.h"

namespace halvo {

std::shared_ptr<HalvoMainWindowGtk> HalvoMainWindowGtk::create(GtkApplication* application,
                                                               const std::shared_ptr<HalvoMainWindow>& controller) {
  // The window is built first and then attached, so the controller's shared pointer is what keeps
  // it alive.
  auto window = std::make_shared<HalvoMainWindowGtk>(application, controller);
  controller->attach(window);
  return window;
}

HalvoMainWindowGtk::HalvoMainWindowGtk(GtkApplication* application, std::weak_ptr<HalvoMainWindow> controller)
    : window_(GTK_WINDOW(gtk_application_window_new(application))), controller_(std::move(controller)) {
  gtk_window_set_title(window_, kTitle);
  GdkGeometry geometry{};
  geometry.min_width = kMinimumWidth;
  geometry.min_height = kMinimumHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // Both handlers receive `this`; the destructor disconnects them before it destroys the widget.
  signals_.push_back(SignalConnection::connect(window_, "delete-event", &onDelete, this));
  signals_.push_back(SignalConnection::connect(window_, "destroy", &onDestroy, this));
}

HalvoMainWindowGtk::~HalvoMainWindowGtk() {
  GtkWindow* window = window_;
  signals_.clear();
  if (window != nullptr) gtk_widget_destroy(GTK_WIDGET(window));
}

void HalvoMainWindowGtk::setContent(GtkWidget* content) {
  if (window_ == nullptr) return;
  // A GtkBin holds a single child, so the old content is removed before the new one is added.
  if (GtkWidget* previous = gtk_bin_get_child(GTK_BIN(window_))) gtk_container_remove(GTK_CONTAINER(window_), previous);
  gtk_container_add(GTK_CONTAINER(window_), content);
}

bool HalvoMainWindowGtk::isVisible() const { return window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_)); }

bool HalvoMainWindowGtk::isActive() const { return window_ != nullptr && gtk_window_is_active(window_); }

bool HalvoMainWindowGtk::isIconified() const {
  if (window_ == nullptr) return false;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
  // A window that is not yet realized has no GDK surface and counts as not iconified.
  return surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

void HalvoMainWindowGtk::hide() {
  if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
}

gboolean HalvoMainWindowGtk::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<HalvoMainWindowGtk*>(data);
  // TRUE stops GTK from destroying the window; a close rule that failed keeps it.
  gboolean keep = TRUE;
  runAtCallbackBoundary("The main window's delete-event", [self, &keep]() {
    const auto controller = self->controller_.lock();
    // While quitting, windowShouldClose answers true, so keep becomes FALSE and GTK destroys the
    // window; if the controller is gone, keep is FALSE as well.
    keep = controller && !controller->windowShouldClose(*self) ? TRUE : FALSE;
  });
  return keep;
}

void HalvoMainWindowGtk::onDestroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<HalvoMainWindowGtk*>(data);
  // Later calls see null and do nothing.
  self->window_ = nullptr;
  // The content belongs to its owner, and the page in it still has work at quit (the presence
  // leave): it leaves the window before the window destroys what it holds.
  if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(widget))) gtk_container_remove(GTK_CONTAINER(widget), content);
}

}  // namespace halvo
