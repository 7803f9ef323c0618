/*
 * Finds the incoming-call panel among GTK's toplevel windows by its title and searches a widget
 * tree for a widget by name. It also reads label text and samples one pixel by having a widget
 * draw itself onto a new image surface, then undoing Cairo's premultiplied alpha.
 */
#include "support/incoming_call_panel_probe_gtk.h"

#include <cstdint>

#include "app/calls/halvo_incoming_call_panel.h"

namespace halvo::test {

// Scans every toplevel without stopping at a match, so when several windows carry the panel's
// title the last one in GTK's list wins; only the list is freed, not its widgets.
GtkWidget* panelWindow() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
    if (title != nullptr && HalvoIncomingCallPanel::kTitle == title) found = GTK_WIDGET(item->data);
  }
  g_list_free(windows);
  return found;
}

// Checks `root` before its children and the children in order, so the first match of a depth-first
// walk wins; a widget that is not a container ends its branch.
GtkWidget* findNamed(GtkWidget* root, const char* name) {
  if (root == nullptr) return nullptr;
  if (std::string(gtk_widget_get_name(root)) == name) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* item = children; item != nullptr && found == nullptr; item = item->next) {
    found = findNamed(GTK_WIDGET(item->data), name);
  }
  g_list_free(children);
  return found;
}

std::string labelText(GtkWidget* label) { return gtk_label_get_text(GTK_LABEL(label)); }

Colour drawnPixel(GtkWidget* widget, int x, int y) {
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cairo = cairo_create(surface);
  gtk_widget_draw(widget, cairo);
  cairo_destroy(cairo);
  // Flushed after the context is gone so that all drawing has reached the memory read below.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const auto pixel = *reinterpret_cast<const std::uint32_t*>(data + y * cairo_image_surface_get_stride(surface) + x * 4);
  cairo_surface_destroy(surface);
  // Cairo's ARGB32 pixel keeps alpha in the top byte: for 0x80400000 alpha is 128/255 ≈ 0.502 and
  // red 64/255 / 0.502 ≈ 0.5, while a fully transparent pixel reads as all zeros.
  const double alpha = ((pixel >> 24) & 0xFF) / 255.0;
  // Premultiplied: the colour is divided by the alpha again.
  const auto channel = [alpha](std::uint32_t value) { return alpha > 0 ? (value & 0xFF) / 255.0 / alpha : 0.0; };
  return {channel(pixel >> 16), channel(pixel >> 8), channel(pixel), alpha};
}

}  // namespace halvo::test
