#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/cookie_change_source.h"
#include "platform/linux/glib_ptr.h"

namespace halvo {

// The cookie store of the web view's website data manager, watched through its cookie manager:
// every "changed" signal reaches the subscribers, and the cookies of a host are read from the
// whole store. Lives on the main loop, where WebKit emits the signal.
//
// WebKit's cookie manager must not outlive its data manager, so both are held, here and by every
// read in flight, and the cookie manager is always released first.
class WebKitCookieChanges final : public CookieChangeSource {
 public:
  // Holds a reference to `data` and to its cookie manager. Reads are dispatched on `context`, the
  // main loop's context.
  WebKitCookieChanges(WebKitWebsiteDataManager* data, GMainContext* context);
  ~WebKitCookieChanges() override;
  WebKitCookieChanges(const WebKitCookieChanges&) = delete;
  WebKitCookieChanges& operator=(const WebKitCookieChanges&) = delete;

  Subscription subscribe(std::function<void()> onChange) override;
  Task<std::vector<Cookie>> cookies(std::string host) override;

 private:
  struct Subscribers {
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> byId;
  };

  // The two managers, released in the order WebKit needs: members go in reverse order.
  struct Managers {
    GObjectPtr<WebKitWebsiteDataManager> data;
    GObjectPtr<WebKitCookieManager> cookies;
  };

  static void changed(WebKitCookieManager* manager, gpointer data);
  static Task<std::vector<Cookie>> readCookies(std::shared_ptr<const Managers> managers, GMainContext* context,
                                               std::string host);

  std::shared_ptr<const Managers> managers_;
  GMainContext* context_;
  std::shared_ptr<Subscribers> subscribers_ = std::make_shared<Subscribers>();
  gulong handler_ = 0;
};

}  // namespace halvo
