#include "app/shell/application_focus_gtk.h"

#include <gtk/gtk.h>

#include <stdexcept>
#include <utility>

#include "platform/linux/callback_boundary.h"

namespace halvo {

namespace {

// Marks a window whose focus is watched already, so that showing it again adds no second watch.
constexpr const char* kWatched = "halvo-window-focus-watched";

// What the one listener is told; the windows' handlers outlive it and find it gone.
std::function<void()>* listener = nullptr;

void onActiveChanged(GObject*, GParamSpec*, gpointer) {
  runAtCallbackBoundary("A window's focus", []() {
    if (listener != nullptr && *listener) (*listener)();
  });
}

void watch(GtkWindow* window) {
  if (g_object_get_data(G_OBJECT(window), kWatched) != nullptr) return;
  g_object_set_data(G_OBJECT(window), kWatched, GINT_TO_POINTER(1));
  // Connected for the window's life: GTK drops the handler when the window is finalised.
  g_signal_connect(window, "notify::is-active", G_CALLBACK(&onActiveChanged), nullptr);
}

// Every widget's "map" passes here; only top-level windows are of interest. A window must be
// mapped before it can take the focus, so none is missed.
gboolean onMap(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count > 0 && G_VALUE_HOLDS_OBJECT(&values[0])) {
    GObject* instance = static_cast<GObject*>(g_value_get_object(&values[0]));
    if (instance != nullptr && GTK_IS_WINDOW(instance)) watch(GTK_WINDOW(instance));
  }
  return TRUE;
}

}  // namespace

WindowFocusChanges::WindowFocusChanges(std::function<void()> changed) : changed_(std::move(changed)) {
  if (listener != nullptr) throw std::logic_error("Window focus changes have one listener at a time.");
  listener = &changed_;
  // The signal exists once its class has been made.
  g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
  const guint map = g_signal_lookup("map", GTK_TYPE_WIDGET);
  hook_ = g_signal_add_emission_hook(map, 0, &onMap, nullptr, nullptr);
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (gtk_widget_get_mapped(GTK_WIDGET(item->data))) watch(GTK_WINDOW(item->data));
  }
  g_list_free(windows);
}

WindowFocusChanges::~WindowFocusChanges() {
  g_signal_remove_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), hook_);
  listener = nullptr;
}

}  // namespace halvo
