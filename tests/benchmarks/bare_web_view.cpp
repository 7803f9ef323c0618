// The smallest WebKitGTK program that shows a page: one window (as large as the application's
// main window at its smallest) holding one web view with the engine's default settings and data
// store, loading the URL given on the command line. The start-up benchmark runs it beside the
// application as its baseline, so it does nothing the engine does not need:
//
//   bare_web_view URL
//
// It writes "loaded URL" on standard output when the main frame's load finishes, ends with 1 when
// the load fails (a certificate it does not trust included: it trusts what the system trusts,
// which inside the test session includes the session's test CA), and quits on SIGTERM or SIGINT
// or when its window is closed.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr int kWidth = 760;
constexpr int kHeight = 540;

int exitStatus = 0;

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("loaded %s\n", webkit_web_view_get_uri(view));
  std::fflush(stdout);
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  std::fprintf(stderr, "bare_web_view: cannot load %s: %s\n", uri, error->message);
  exitStatus = 1;
  gtk_main_quit();
  return FALSE;
}

gboolean onTlsErrors(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags errors, gpointer) {
  std::fprintf(stderr, "bare_web_view: %s has a certificate this system does not trust (flags 0x%x)\n", uri,
               static_cast<unsigned>(errors));
  exitStatus = 1;
  gtk_main_quit();
  return TRUE;
}

gboolean onQuitSignal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_web_view URL\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  g_unix_signal_add(SIGTERM, onQuitSignal, nullptr);
  g_unix_signal_add(SIGINT, onQuitSignal, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), nullptr);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(onTlsErrors), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);

  gtk_main();
  return exitStatus;
}
