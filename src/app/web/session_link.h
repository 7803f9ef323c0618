#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/native/native_api.h"
#include "app/native/native_session_link.h"
#include "base/executor.h"
#include "base/published.h"
#include "base/suspend.h"
#include "base/task.h"
#include "platform/bundle.h"
#include "platform/cookie_change_source.h"
#include "platform/keychain.h"
#include "platform/session_page.h"
#include "shared/halvo_identity.h"

namespace halvo {

// Turns the web sign-in, which lives in the main web view's cookies, into the native device
// session that NativeAPI holds. Whenever the native side must learn who is signed in (a cookie
// change, the 30 s timer, a finished page load, the application becoming active) it runs the link
// script inside the page, so that the web application's own endpoints are called with the page's
// cookies, and hands a linked session to `NativeAPI::adoptLinkedSession`. A lost or expired web
// sign-in resets the native session; the page's sign-out waits for the native sign-out first. A
// session that carries a renewal credential is renewed natively before the script runs.
//
// Everything runs on the main loop. Answers that were asked for before something changed the
// page or the account are recognised by two generation counters captured before the script ran,
// the link's own and NativeAPI's, and are dropped for a fresh link.
//
// The cookie store reports a cookie set again to the value it had as a change, and a web
// application may re-set its session cookie on every answer, the link's own requests included.
// So a report counts as a change only when the cookies of the web origin's host (name, value,
// domain, path) differ from the last ones the link saw; a script's answer that arrives while such
// a comparison runs waits for it, so a real change still drops it. A read of the store that takes
// longer than kCookieReadLimit counts as a change.
class SessionLink final : public NativeSessionLink, public std::enable_shared_from_this<SessionLink> {
 public:
  // The keys of the main bundle that the link script reports to the server.
  struct Configuration {
    std::optional<std::string> bundleIdentifier;  // CFBundleIdentifier
    std::optional<std::string> pushEnvironment;   // HalvoAPNSEnvironment, when it is a string

    static Configuration fromBundle(const Bundle& bundle);
  };

  static constexpr Duration kRefreshInterval = std::chrono::seconds(30);
  // The linked session is accepted only up to this many bytes of JSON.
  static constexpr std::size_t kMaxSessionBytes = 16'384;
  static constexpr std::string_view kDefaultPushEnvironment = "development";
  // A cookie comparison whose read of the store has not finished by then counts the report as a
  // change, so link answers waiting for it go on.
  static constexpr Duration kCookieReadLimit = std::chrono::seconds(5);

  // Status texts written to NativeAPI's connection status.
  static constexpr std::string_view kGroupMissingStatus =
      "Halvo’s shared secure sign-in is unavailable. Reopen the updated app and try again.";
  static constexpr std::string_view kReconnectLaterStatus =
      "Device connection could not be checked. Reopen Halvo when connected.";
  static constexpr std::string_view kSignOutUnconfirmedStatus =
      "Sign-out could not be confirmed. Reconnect and try signing out again.";

  // A link for `api` on the main loop `executor`, detached and idle. `page` is held weakly (the
  // application passes none; `attach` provides the main web view's). Without `deviceId` this
  // device's identifier is read from, or created in, the application's own keyring items in
  // `keychain`.
  static std::shared_ptr<SessionLink> make(Executor& executor, std::shared_ptr<NativeAPI> api,
                                           Configuration configuration, std::shared_ptr<SessionPage> page = nullptr,
                                           std::optional<std::string> deviceId = std::nullopt,
                                           std::shared_ptr<Keychain> keychain = nullptr);

  // Called after a linked session was adopted while the link was still current.
  std::function<void()> onConnected;

  // Detaches from any earlier view, then watches `view`'s cookie store and starts the 30 s timer.
  // The view is held weakly. Attaching does not link by itself: the first link follows the first
  // finished page load.
  void attach(std::shared_ptr<SessionWebView> view);

  // Stops watching the cookie store and the timer, forgets the view and its page, and drops every
  // answer asked for until now.
  void detach();

  // The one entry point that brings the native session up to date: renews a renewable session
  // natively first and then links, or links at once. Dropped, not queued, while a link (its
  // adoption included) or a renewal started here is in flight, and skipped silently while the page
  // is not ready.
  void refresh();

  // The native sign-out that the page's sign-out navigation waits for: true when the installation
  // was revoked and the native session reset, so the page may go on to the sign-out page. No link
  // runs from its start until a page on a trusted URL finishes loading, whatever its result.
  Task<bool> signOut();

  // The main web view finished its current navigation.
  void pageDidFinish();

  // A main-frame navigation of the main web view became the current one: scripts started for the
  // old page drop their answers.
  void navigationDidStart();

  // The web application reported a change of its notification policy: the extension's preview
  // context goes until the next link stores it again under the new policy.
  void notificationPolicyDidChange();

  // The message-preview exchange: reads the web application's preference for `identity` (no
  // `desired`) or changes it by operating the page's own settings dialog, and answers the
  // preference afterwards. A confirmed change removes the preview context and links again, so
  // the next link carries the new preference. Throws NotificationPreferenceError, or unchanged the
  // page's error when the script could not run.
  Task<bool> notificationPreviews(HalvoIdentity identity, std::optional<bool> desired);

  // The link's currency, as the adoption asks for it.
  bool signingOut() const override { return signingOut_; }
  int generation() const override { return generation_; }
  bool isCurrent(int linkGeneration) const override { return !signingOut_ && linkGeneration == generation_; }

  int navigationRevision() const { return navigationRevision_; }
  bool refreshing() const { return refreshing_; }
  const std::string& deviceId() const { return deviceId_; }
  // The page scripts run in: the attached main web view's, while it exists.
  std::shared_ptr<SessionPage> page() const { return page_.lock(); }

  struct Passkey {
   private:
    Passkey() = default;
    friend class SessionLink;
  };
  SessionLink(Passkey, Executor& executor, std::shared_ptr<NativeAPI> api, Configuration configuration,
              std::shared_ptr<SessionPage> page, std::string deviceId);
  ~SessionLink() override;
  SessionLink(const SessionLink&) = delete;
  SessionLink& operator=(const SessionLink&) = delete;

 private:
  void link();
  // What a cookie change, a policy change and a confirmed preview change have in common: the
  // preview context goes, answers asked for until now are dropped, and a new link starts.
  void dropAnswersAndRelink();
  // The cookie store reported a change: compares the web origin's cookies with the last ones seen,
  // one comparison at a time; reports during a comparison lead to one more.
  void cookiesDidChange();
  // Resumes every answer waiting for the cookie comparisons.
  void releaseCookieWaiters();
  void armTimer();
  void cancelTimer();
  nlohmann::json linkArguments() const;
  std::string bundleIdentifier() const { return configuration_.bundleIdentifier.value_or(""); }

  static Task<void> compareCookies(std::weak_ptr<SessionLink> weak, std::shared_ptr<CookieChangeSource> source,
                                   int watch);
  static Task<void> renewThenLink(std::weak_ptr<SessionLink> weak, std::shared_ptr<NativeAPI> api);
  static Task<void> runLinkScript(std::weak_ptr<SessionLink> weak, std::shared_ptr<SessionPage> page,
                                  nlohmann::json arguments, int linkGeneration, int apiGeneration);
  static Task<void> handleLinkResult(std::shared_ptr<SessionLink> self, std::optional<nlohmann::json> result,
                                     int linkGeneration);
  static Task<bool> signOutTask(std::shared_ptr<SessionLink> self);
  static Task<bool> previewsTask(std::shared_ptr<SessionLink> self, HalvoIdentity identity,
                                 std::optional<bool> desired);

  Executor& executor_;
  std::shared_ptr<NativeAPI> api_;
  Configuration configuration_;
  std::weak_ptr<SessionWebView> view_;
  std::weak_ptr<SessionPage> page_;
  std::string deviceId_;
  Subscription cookieSubscription_;
  std::weak_ptr<CookieChangeSource> cookieSource_;
  // Counts attachments and detachments, so a comparison for an earlier view is ignored.
  int cookieWatch_ = 0;
  bool comparingCookies_ = false;
  bool cookiesReportedAgain_ = false;
  // The web origin's cookies as last read, sorted; none before the first read or after a failed one.
  std::optional<std::vector<Cookie>> lastCookies_;
  std::vector<Resumer<void>> cookieWaiters_;
  bool refreshing_ = false;
  int generation_ = 0;
  int navigationRevision_ = 0;
  bool signingOut_ = false;
  std::optional<TimerId> timer_;
};

}  // namespace halvo
