#include "platform/linux/web_view_factory_gtk.h"

#include <utility>

#include "platform/folders.h"

namespace halvo {

std::filesystem::path WebKitWebViewFactory::webExtensionsDirectory(const std::filesystem::path& bundleDirectory) {
  return bundleDirectory / "lib" / "web-extensions";
}

std::optional<WebKitWebViewFactory::Options> WebKitWebViewFactory::applicationOptions(const Environment& environment,
                                                                                     const Bundle& bundle) {
  const auto identifier = bundle.identifier();
  if (!identifier) return std::nullopt;
  auto data = applicationDataDirectory(environment, *identifier);
  auto cache = applicationCacheDirectory(environment, *identifier);
  if (!data || !cache) return std::nullopt;
  Options options;
  options.dataDirectory = std::move(*data);
  options.cacheDirectory = std::move(*cache);
  options.webExtensionsDirectory = webExtensionsDirectory(bundle.path());
  return options;
}

WebKitWebViewFactory::WebKitWebViewFactory(GlibExecutor& executor, Options options)
    : executor_(executor), options_(std::move(options)) {
  // A persistent store: without base directories the store would be ephemeral and every launch
  // would lose the web sign-in.
  dataManager_ = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", options_.dataDirectory.c_str(), "base-cache-directory",
      options_.cacheDirectory.c_str(), nullptr));
  context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(dataManager_.get()));

  // Without a persistent cookie storage set explicitly the cookies live in memory only.
  const std::filesystem::path cookies = options_.dataDirectory / "cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(cookieManager(), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  // Set before the first view exists: the web process loads its extensions when it starts.
  webkit_web_context_set_web_extensions_directory(context_.get(), options_.webExtensionsDirectory.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context_.get(), g_variant_new("(b)", options_.pageMessages ? TRUE : FALSE));

  // The web application runs calls in the page: media capture and WebRTC are off by default in
  // this engine. No custom user agent.
  settings_ = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings_.get(), TRUE);
  webkit_settings_set_enable_fullscreen(settings_.get(), TRUE);
  webkit_settings_set_enable_media_stream(settings_.get(), TRUE);
  webkit_settings_set_enable_webrtc(settings_.get(), TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings_.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings_.get(),
                                                                options_.pagesOpenWindows ? TRUE : FALSE);
}

std::shared_ptr<WebKitWebViewAdapter> WebKitWebViewFactory::createWebView() {
  auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "settings",
                                            settings_.get(), "user-content-manager", content.get(), nullptr));
  return WebKitWebViewAdapter::adopt(view, executor_);
}

WebKitCookieManager* WebKitWebViewFactory::cookieManager() const {
  return webkit_website_data_manager_get_cookie_manager(dataManager_.get());
}

}  // namespace halvo
