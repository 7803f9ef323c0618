#include "platform/linux/spinner_gtk.h"

namespace halvo {

namespace {

void onMap(GtkWidget* spinner, gpointer) { gtk_spinner_start(GTK_SPINNER(spinner)); }

void onUnmap(GtkWidget* spinner, gpointer) { gtk_spinner_stop(GTK_SPINNER(spinner)); }

}  // namespace

GtkWidget* spinnerWhileMapped() {
  GtkWidget* spinner = gtk_spinner_new();
  // The handlers belong to the spinner itself and go with it.
  g_signal_connect(spinner, "map", G_CALLBACK(&onMap), nullptr);
  g_signal_connect(spinner, "unmap", G_CALLBACK(&onUnmap), nullptr);
  return spinner;
}

}  // namespace halvo
