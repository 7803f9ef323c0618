/*
 * Bridges the cookie manager's "changed" signal to subscribers and reads the cookies of one host.
 * The constructor takes references to the data manager and its cookie manager in a shared Managers
 * block, then connects the signal with a heap weak_ptr to the subscriber map; the closure's
 * destroy notify frees that weak_ptr, and the destructor disconnects the handler. subscribe stores
 * a callback under a fresh id and returns a Subscription that erases it through a weak reference.
 * cookies starts a coroutine that holds its own copy of Managers, awaits the asynchronous read on
 * the given main context, and keeps only the cookies whose domain matches the host.
 */
#include "platform/linux/webkit_cookie_changes_gtk.h"

#include <libsoup/soup.h>

#include <stdexcept>
#include <utility>

#include "platform/linux/gio_awaitable.h"

namespace halvo {

namespace {

// Frees each SoupCookie together with the list, so the vector built below holds std::string copies
// and no pointers into it.
struct CookieListFree {
  void operator()(GList* list) const noexcept {
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  }
};
using CookieList = std::unique_ptr<GList, CookieListFree>;

// A null name, value, domain or path becomes an empty string, so a Cookie field is never built
// from a null pointer.
std::string text(const char* value) { return value ? std::string(value) : std::string(); }

// The whole store where WebKit can list it; before 2.42 only the cookies sent to one URI can be
// read, so those of the host's root are read instead.
void startReading(WebKitCookieManager* manager, const std::string& host, GCancellable* cancellable,
                  GAsyncReadyCallback callback, gpointer data) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
  (void)host;
  webkit_cookie_manager_get_all_cookies(manager, cancellable, callback, data);
#else
  const std::string uri = "https://" + host + "/";
  webkit_cookie_manager_get_cookies(manager, uri.c_str(), cancellable, callback, data);
#endif
}

GList* finishReading(WebKitCookieManager* manager, GAsyncResult* result, GError** error) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
  return webkit_cookie_manager_get_all_cookies_finish(manager, result, error);
#else
  return webkit_cookie_manager_get_cookies_finish(manager, result, error);
#endif
}

}  // namespace

WebKitCookieChanges::WebKitCookieChanges(WebKitWebsiteDataManager* data, GMainContext* context) : context_(context) {
  // Throws before anything is referenced or connected, so a null manager leaves no handler behind.
  if (!data) throw std::invalid_argument("watching cookies needs a website data manager");
  managers_ = std::make_shared<const Managers>(
      Managers{GObjectPtr<WebKitWebsiteDataManager>::ref(data),
               GObjectPtr<WebKitCookieManager>::ref(webkit_website_data_manager_get_cookie_manager(data))});
  // The handler reaches the subscribers weakly, so a signal that is already being emitted while
  // this object goes away finds nothing to call.
  auto* ref = new std::weak_ptr<Subscribers>(subscribers_);
  // The destroy notify frees the heap weak_ptr when the handler is disconnected or the cookie
  // manager goes, so it lasts exactly as long as changed can be called with it.
  handler_ = g_signal_connect_data(
      managers_->cookies.get(), "changed", G_CALLBACK(changed), ref,
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Subscribers>*>(data); }, GConnectFlags(0));
}

WebKitCookieChanges::~WebKitCookieChanges() {
  if (handler_) g_signal_handler_disconnect(managers_->cookies.get(), handler_);
}

void WebKitCookieChanges::changed(WebKitCookieManager*, gpointer data) {
  // lock fails once the object that owned subscribers_ is gone, and the signal then reaches
  // nobody.
  const std::shared_ptr<Subscribers> subscribers = static_cast<std::weak_ptr<Subscribers>*>(data)->lock();
  if (!subscribers) return;
  // A subscriber may unsubscribe itself or others while being told.
  std::vector<std::uint64_t> ids;
  // Ids are copied first because a subscriber that unsubscribes erases from byId while the walk
  // goes on; each id is looked up again and skipped if it is gone.
  for (const auto& [id, subscriber] : subscribers->byId) ids.push_back(id);
  for (const std::uint64_t id : ids) {
    const auto found = subscribers->byId.find(id);
    if (found == subscribers->byId.end()) continue;
    // Copied out so that a subscriber erasing its own entry while it runs does not destroy the
    // function being called.
    const std::function<void()> subscriber = found->second;
    subscriber();
  }
}

Subscription WebKitCookieChanges::subscribe(std::function<void()> onChange) {
  // Ids start at 1 and only grow, so an erased id is never reused and a stale Subscription cannot
  // remove a later subscriber.
  const std::uint64_t id = subscribers_->nextId++;
  subscribers_->byId.emplace(id, std::move(onChange));
  std::weak_ptr<Subscribers> weak = subscribers_;
  return Subscription([weak, id]() {
    // Once the source is destroyed, lock fails and unsubscribing does nothing.
    if (auto subscribers = weak.lock()) subscribers->byId.erase(id);
  });
}

Task<std::vector<Cookie>> WebKitCookieChanges::cookies(std::string host) {
  // managers_ is passed by value, so the coroutine frame keeps both managers for the whole read
  // even if this object is destroyed meanwhile.
  return readCookies(managers_, context_, std::move(host));
}

Task<std::vector<Cookie>> WebKitCookieChanges::readCookies(std::shared_ptr<const Managers> managers,
                                                           GMainContext* context, std::string host) {
  GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  WebKitCookieManager* raw = managers->cookies.get();
  GCancellable* cancel = cancellable.get();
  auto reading = awaitGio(context, cancel, [raw, cancel, host](GAsyncReadyCallback callback, gpointer data) {
    startReading(raw, host, cancel, callback, data);
  });
  const AsyncResultPtr result = co_await std::move(reading);

  GError* rawError = nullptr;
  // The list is owned before the error is checked, so it is freed on both paths.
  CookieList list(finishReading(raw, result.get(), &rawError));
  const GErrorPtr error(rawError);
  if (error) throw std::runtime_error(error->message);

  std::vector<Cookie> found;
  for (GList* item = list.get(); item; item = item->next) {
    auto* cookie = static_cast<SoupCookie*>(item->data);
    if (!soup_cookie_domain_matches(cookie, host.c_str())) continue;
    found.push_back(Cookie{text(soup_cookie_get_name(cookie)), text(soup_cookie_get_value(cookie)),
                           text(soup_cookie_get_domain(cookie)), text(soup_cookie_get_path(cookie))});
  }
  co_return found;
}

}  // namespace halvo
