#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/bundle.h"
#include "platform/environment.h"
#include "platform/linux/glib_executor.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/webkit_web_view_gtk.h"

namespace halvo {

// The application's one web context and the views made on it. The context keeps the web
// application's data (cookies, local storage, caches) in a persistent store, with the cookies
// in an SQLite file so that the web sign-in survives a relaunch, and loads the application's
// web-process extension, which gives every frame the "halvoNative" message handler.
//
// Accessors hand the GTK side what later parts hang on the context: the cookie manager (cookie
// changes of the web sign-in), the context itself ("download-started"). Lives on the main loop.
class WebKitWebViewFactory {
 public:
  struct Options {
    // Where the store keeps its data (the cookie file is "cookies.sqlite" in it) and its caches.
    std::filesystem::path dataDirectory;
    std::filesystem::path cacheDirectory;
    // The folder holding the web-process extension: webExtensionsDirectory(bundle).
    std::filesystem::path webExtensionsDirectory;
    // Whether pages get window.webkit.messageHandlers.halvoNative at all.
    bool pageMessages = true;
    // Whether a page may open windows without a user gesture.
    bool pagesOpenWindows = true;
  };

  // The extension's folder inside an application bundle.
  static std::filesystem::path webExtensionsDirectory(const std::filesystem::path& bundleDirectory);

  // The application's own folders: `$XDG_DATA_HOME/<bundle id>` (default `~/.local/share`) and
  // `$XDG_CACHE_HOME/<bundle id>` (default `~/.cache`), both private, and the extension of the
  // running program's bundle. None when the bundle has no identifier or a folder cannot be had.
  static std::optional<Options> applicationOptions(const Environment& environment, const Bundle& bundle);

  WebKitWebViewFactory(GlibExecutor& executor, Options options);
  WebKitWebViewFactory(const WebKitWebViewFactory&) = delete;
  WebKitWebViewFactory& operator=(const WebKitWebViewFactory&) = delete;

  // A new view on the context, with the application's settings and a user content manager of
  // its own. The caller places its widget in a window.
  std::shared_ptr<WebKitWebViewAdapter> createWebView();

  WebKitWebContext* context() const { return context_.get(); }
  WebKitWebsiteDataManager* dataManager() const { return dataManager_.get(); }
  WebKitCookieManager* cookieManager() const;
  const Options& options() const { return options_; }

 private:
  GlibExecutor& executor_;
  Options options_;
  GObjectPtr<WebKitWebsiteDataManager> dataManager_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitSettings> settings_;
};

}  // namespace halvo
