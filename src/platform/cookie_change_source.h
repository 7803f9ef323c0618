#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/published.h"
#include "base/task.h"
#include "platform/session_page.h"

namespace halvo {

// One cookie of the web view's store, as far as native code compares cookies: the parts that
// decide what the web application receives.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;

  friend bool operator==(const Cookie&, const Cookie&) = default;
};

// The web view's persistent cookie store as native code watches it. The web sign-in lives in
// these cookies, so a change may mean that someone signed in or out inside the page.
class CookieChangeSource {
 public:
  virtual ~CookieChangeSource() = default;

  // Calls `onChange` on the main loop after each change the store reports: a cookie added,
  // removed or modified, which may include one set again to the value it had. Ends when the
  // subscription goes away; a subscription may outlive the source.
  [[nodiscard]] virtual Subscription subscribe(std::function<void()> onChange) = 0;

  // The cookies of the store that a request to `host` would carry by their domain (any path),
  // in the store's order. Throws when the store cannot be read.
  virtual Task<std::vector<Cookie>> cookies(std::string host) = 0;
};

// What the session link needs of the main web view: the page its scripts run in and the cookie
// store that holds the page's sign-in. Both belong to the view and go away with it.
class SessionWebView {
 public:
  virtual ~SessionWebView() = default;

  virtual std::shared_ptr<SessionPage> sessionPage() = 0;
  virtual std::shared_ptr<CookieChangeSource> cookieChanges() = 0;
};

}  // namespace halvo
