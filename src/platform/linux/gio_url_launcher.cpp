#include "platform/linux/gio_url_launcher.h"

#include <gio/gio.h>

#include "platform/linux/glib_ptr.h"

namespace halvo {

namespace {

void launched(GObject*, GAsyncResult* result, gpointer) {
  GError* rawError = nullptr;
  g_app_info_launch_default_for_uri_finish(result, &rawError);
  // No handler, or one that failed to start: the link is dropped, as opening is best effort.
  GErrorPtr error(rawError);
}

}  // namespace

void GioUrlLauncher::open(const Url& url) {
  ThreadDefaultContext scope(executor_.context());
  g_app_info_launch_default_for_uri_async(url.absoluteString().c_str(), nullptr, nullptr, &launched, nullptr);
}

}  // namespace halvo
