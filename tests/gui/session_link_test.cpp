#include "app/web/session_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/notifications/notification_preference_error.h"
#include "app/notifications/notification_preference_settings.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "platform/linux/secret_keychain.h"
#include "platform/linux/soup_transport.h"
#include "shared/halvo_origins.h"
#include "shared/installation_renewal_client.h"
#include "shared/installation_renewal_store.h"
#include "shared/notification_preview_context.h"
#include "support/stand_in_sessions.h"
#include "support/stand_in_web_app.h"
#include "support/web_view_window_gtk.h"

// The session link and the message-preview exchange on a real WebKit view, against the stand-in web
// application, which also plays the native API: the web sign-in becomes a native session held by
// NativeAPI and stored in the real keyring. Runs under tests/harness/test-session.sh --tls
// --display; each test is its own process.

namespace halvo {
namespace {

using nlohmann::json;
using test::LoopTask;
using test::StandInSessions;
using test::StandInWebApp;
using test::waitUntil;
using test::WebViewWindow;

constexpr const char* kBundleId = "com.vantrel.Halvo";
constexpr const char* kAccessGroup = "com.vantrel.Halvo.shared";
constexpr const char* kAppGroup = "group.com.vantrel.Halvo";
const HalvoIdentity kUser{"user-1", "workspace-1"};
constexpr const char* kExpiredStatus =
    "Your Halvo sign-in expired. Sign in again to restore background notifications and incoming calls.";

// The main loop for the link, with its 30 s tick held back: the tick comes only when the test
// fires it, so every link a test sees has a cause the test knows. Other timers (the bound on a
// cookie read) run on the loop as they would, since firing them early would end work that is
// still on its way.
class HeldTimersExecutor final : public Executor {
 public:
  explicit HeldTimersExecutor(GlibExecutor& loop) : loop_(loop) {}
  ~HeldTimersExecutor() override {
    for (const auto& [id, real] : running_) loop_.cancelTimer(real);
    abandonSuspensions();
  }
  HeldTimersExecutor(const HeldTimersExecutor&) = delete;
  HeldTimersExecutor& operator=(const HeldTimersExecutor&) = delete;

  void post(std::function<void()> work) override { loop_.post(std::move(work)); }
  TimerId postAfter(Duration delay, std::function<void()> work) override {
    const TimerId id = nextTimer_++;
    if (delay != SessionLink::kRefreshInterval) {
      running_[id] = loop_.postAfter(delay, [this, id, work = std::move(work)]() {
        running_.erase(id);
        work();
      });
      return id;
    }
    timers_.emplace(id, Timer{delay, std::move(work)});
    return id;
  }
  void cancelTimer(TimerId id) override {
    timers_.erase(id);
    if (const auto found = running_.find(id); found != running_.end()) {
      loop_.cancelTimer(found->second);
      running_.erase(found);
    }
  }
  const Clock& clock() const override { return loop_.clock(); }

  // Runs every timer set so far on the loop, as if its delay had passed.
  void fireTimers() {
    auto due = std::move(timers_);
    timers_.clear();
    for (auto& [id, timer] : due) loop_.post(std::move(timer.work));
  }

  std::vector<Duration> pendingDelays() const {
    std::vector<Duration> delays;
    for (const auto& [id, timer] : timers_) delays.push_back(timer.delay);
    return delays;
  }

 private:
  struct Timer {
    Duration delay;
    std::function<void()> work;
  };
  GlibExecutor& loop_;
  std::map<TimerId, Timer> timers_;
  std::map<TimerId, TimerId> running_;  // ours, and the loop's
  TimerId nextTimer_ = 1;
};

// Tells the link of the main view's navigations, as the navigation policy does.
class NavigationForwarder final : public WebViewObserver {
 public:
  NavigationForwarder(WebView& view, std::shared_ptr<SessionLink> link)
      : link_(std::move(link)), subscription_(view.addObserver(*this)) {}

  void didStartNavigation(NavigationToken) override { link_->navigationDidStart(); }
  void didFinishNavigation(NavigationToken) override { link_->pageDidFinish(); }

 private:
  std::shared_ptr<SessionLink> link_;
  Subscription subscription_;
};

// One launch of the application's web side: the main view on a data folder, the real keyring,
// the native session owner restored from it, and the link attached to the view.
struct Launch {
  Launch(GlibExecutor& loop, Executor& linkLoop, const std::filesystem::path& dataDirectory)
      : window(loop, dataDirectory), transports(std::make_shared<SoupTransportFactory>(loop)) {
    store = std::make_shared<InstallationRenewalStore>(
        *keychain, environment,
        InstallationRenewalStore::Configuration{std::string(kBundleId), std::string(kAccessGroup),
                                                std::string(kAppGroup)});
    client = InstallationRenewalClient::make(store, *transports);
    api = NativeAPI::make(loop,
                          NativeAPI::Collaborators{
                              .keychain = keychain,
                              .bundleIdentifier = std::string(kBundleId),
                              .previewContext = previewConfiguration(),
                              .transportFactory = transports,
                          },
                          /*persists=*/true, /*testTransport=*/nullptr, client);
    link = SessionLink::make(linkLoop, api, SessionLink::Configuration{std::string(kBundleId), std::nullopt},
                             nullptr, std::nullopt, keychain);
    link->onConnected = [this]() { ++connections; };
    link->attach(window.view);
    forwarder.emplace(*window.view, link);
  }

  ~Launch() {
    forwarder.reset();
    link->detach();
  }

  static NotificationPreviewContext::Store::Configuration previewConfiguration() {
    return {std::string(kBundleId), std::string(kAccessGroup)};
  }

  std::optional<NotificationPreviewContext> previewContext() const {
    return NotificationPreviewContext::Store(keychain, previewConfiguration(), window.executor.clock()).load();
  }

  // Waits until no link runs; true unless the deadline passed.
  bool settled() {
    return waitUntil([this] { return !link->refreshing(); });
  }

  WebViewWindow window;
  std::shared_ptr<SecretKeychain> keychain = std::make_shared<SecretKeychain>();
  ProcessEnvironment environment;
  std::shared_ptr<SoupTransportFactory> transports;
  std::shared_ptr<InstallationRenewalStore> store;
  std::shared_ptr<InstallationRenewalClient> client;
  std::shared_ptr<NativeAPI> api;
  std::shared_ptr<SessionLink> link;
  std::optional<NavigationForwarder> forwarder;
  int connections = 0;
};

class SessionLinkGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::gtkAvailable()) GTEST_SKIP() << "needs a display: run it through tests/harness/test-session.sh --display";
    start(config);
  }

  void TearDown() override {
    launch.reset();
    test::drain(executor.context());
  }

  // The stand-in with `config`, the current origin on it, and the first launch.
  void start(json config) {
    launch.reset();
    app.emplace(std::move(config));
    sessions.emplace(*app);
    auto variables = std::make_shared<MapEnvironment>();
    variables->set("HALVO_ORIGIN", app->server.origin());
    HalvoOrigins::configure(variables, Bundle::load("/nonexistent-bundle"));
    dataDirectory = test::freshDataDirectory();
    relaunch();
  }

  void relaunch() {
    launch.reset();
    test::drain(executor.context());
    launch.emplace(executor, linkLoop, dataDirectory);
  }

  bool load(std::string_view path) { return launch->window.loadAndWait(app->url(path)); }

  // Signs in on the page and waits until the link has adopted the session.
  void signIn() {
    ASSERT_TRUE(load("/"));
    ASSERT_TRUE(launch->settled());
    ASSERT_TRUE(load("/signin"));
    ASSERT_TRUE(waitUntil([this] { return launch->connections == 1; }));
    ASSERT_TRUE(launch->settled());
  }

  // Runs the preview exchange's setting once and waits for it.
  Outcome<void> update(NotificationPreferenceSettings& settings, std::optional<bool> desired) {
    LoopTask<void> updating(executor, settings.update(desired));
    return std::move(updating.wait(test::kGuiDeadline));
  }

  std::shared_ptr<NotificationPreferenceSettings> previewSetting() {
    std::weak_ptr<SessionLink> link = launch->link;
    return NotificationPreferenceSettings::make(
        launch->api, [link](HalvoIdentity identity, std::optional<bool> desired) -> Task<bool> {
          return link.lock()->notificationPreviews(std::move(identity), desired);
        });
  }

  // What the page's preference function reports now.
  json pagePolicy() {
    const auto policy = launch->window.call("return window.__halvoNativeNotificationPolicy();");
    EXPECT_TRUE(policy.succeeded());
    return policy.value.value_or(nullptr);
  }

  // What the page's settings dialog went through since the page loaded, as the page recorded it.
  std::vector<std::string> pageSettingsEvents() {
    const auto names = launch->window.call(
        "return window.__standIn.calls.map((call) => call.name).filter((name) => name.startsWith('settings.'));");
    EXPECT_TRUE(names.succeeded());
    return names.value.value_or(json::array()).get<std::vector<std::string>>();
  }

  std::size_t pageCallsNamed(const std::string& name) {
    const auto count = launch->window.call("return window.__standIn.calls.filter((call) => call.name === name).length;",
                                           {{"name", name}});
    EXPECT_TRUE(count.succeeded());
    return count.value.value_or(0).get<std::size_t>();
  }

  // Loads the web application's page again and waits until the link that follows has adopted.
  void reloadAndLink() {
    const int before = launch->connections;
    ASSERT_TRUE(load("/"));
    ASSERT_TRUE(waitUntil([&] { return launch->connections == before + 1; }));
    ASSERT_TRUE(launch->settled());
  }

  // The stand-in web application's configuration for the test.
  json config = json::object();
  GlibExecutor executor;
  HeldTimersExecutor linkLoop{executor};
  std::optional<StandInWebApp> app;
  std::optional<StandInSessions> sessions;
  std::filesystem::path dataDirectory;
  std::optional<Launch> launch;
};

TEST_F(SessionLinkGuiTest, SigningInOnThePageGivesANativeSessionTheRecordAndThePreviewContextInOneLink) {
  ASSERT_TRUE(load("/"));
  ASSERT_TRUE(launch->settled());
  // Signed out: the link asked the page and linked nothing. With renewal offered, a page without
  // a web session first tries to renew one inside the page; the server refuses, which reads as an
  // expired sign-in.
  EXPECT_TRUE(sessions->eventsNamed("link").empty());
  EXPECT_EQ(launch->api->session.get(), std::nullopt);
  EXPECT_TRUE(launch->api->needsSignIn.get());
  EXPECT_EQ(launch->api->connectionStatus.get(), kExpiredStatus);

  ASSERT_TRUE(load("/signin"));
  ASSERT_TRUE(waitUntil([this] { return launch->connections == 1; }));

  const std::vector<json> links = sessions->eventsNamed("link");
  ASSERT_EQ(links.size(), 1u);
  const json& body = links[0].at("body");
  EXPECT_EQ(body.at("deviceId"), NativeKeychain(launch->keychain, std::string(kBundleId)).deviceIdentifier());
  EXPECT_EQ(body.at("bundleId"), kBundleId);
  EXPECT_EQ(body.at("platform"), "macos");
  EXPECT_EQ(body.at("environment"), "development");
  EXPECT_EQ(body.at("notificationPolicy"), (json{{"enabled", true}, {"scope", "all"}, {"previews", true}}));
  EXPECT_EQ(body.at("renewal"), (json{{"protocol", "halvo-installation-renewal-v1"},
                                      {"requestId", launch->store->exchangeIdentifier()}}));

  const std::optional<NativeSession>& session = launch->api->session.get();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->identity, kUser);
  ASSERT_TRUE(session->renewal.has_value());
  EXPECT_EQ(session->renewal->installationId.upperString(), links[0].at("installationId"));
  EXPECT_EQ(launch->api->connectionStatus.get(), "Device connected.");
  EXPECT_FALSE(launch->api->needsSignIn.get());

  // The installation record in the real keyring holds the linked session.
  const std::optional<InstallationState> record = launch->store->load();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->session, *session);
  EXPECT_EQ(record->origin, app->server.origin());
  EXPECT_EQ(record->device.deviceId, body.at("deviceId"));
  EXPECT_TRUE(record->previews);

  // The page allows previews, so the notification service has its context.
  const std::optional<NotificationPreviewContext> context = launch->previewContext();
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->installationEpoch, std::optional<Uuid>(record->epoch));
  EXPECT_EQ(context->session.token, session->token);
  EXPECT_EQ(context->origin, app->server.origin());
}

TEST_F(SessionLinkGuiTest, SigningOutOnThePageWaitsForTheNativeSignOut) {
  signIn();
  const std::string installation = sessions->eventsNamed("link").at(0).at("installationId");

  // The navigation policy holds the page's navigation to the sign-out page until this answers.
  LoopTask<bool> signingOut(executor, launch->link->signOut());
  const Outcome<bool>& signedOut = signingOut.wait(test::kGuiDeadline);
  ASSERT_TRUE(signedOut.succeeded());
  EXPECT_TRUE(*signedOut.value);
  EXPECT_EQ(launch->store->load(), std::nullopt);
  EXPECT_EQ(launch->previewContext(), std::nullopt);
  EXPECT_EQ(launch->api->session.get(), std::nullopt);
  EXPECT_TRUE(launch->link->signingOut());

  ASSERT_TRUE(load("/logout"));
  ASSERT_TRUE(launch->settled());

  // The server saw the installation revoked before the page asked to sign out.
  const std::vector<json> events = sessions->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(sessions->eventNames(), (std::vector<std::string>{"link", "revoke", "signOut"}));
  EXPECT_EQ(events[1].at("installationId"), installation);
  EXPECT_TRUE(sessions->installations().at(0).at("revoked").get<bool>());

  // Back on the web application's page the link runs again and finds no web session to renew.
  EXPECT_FALSE(launch->link->signingOut());
  EXPECT_EQ(launch->api->session.get(), std::nullopt);
  EXPECT_TRUE(launch->api->needsSignIn.get());
  EXPECT_EQ(launch->api->connectionStatus.get(), kExpiredStatus);
}

TEST_F(SessionLinkGuiTest, ASignOutTheServerDoesNotConfirmKeepsThePageAndTheInstallation) {
  signIn();
  app->server.route("POST", "/api/halvo/native/v1/session/revoke",
                    {test::StandInServer::Answer().status(503).contentType("application/json").body("{}")});

  LoopTask<bool> signingOut(executor, launch->link->signOut());
  const Outcome<bool>& signedOut = signingOut.wait(test::kGuiDeadline);
  ASSERT_TRUE(signedOut.succeeded());
  EXPECT_FALSE(*signedOut.value);
  EXPECT_EQ(launch->api->connectionStatus.get(), "Sign-out could not be confirmed. Reconnect and try signing out again.");
  // The record stays, marked as being revoked, so the next attempt repeats the same revoke.
  const std::optional<InstallationState> record = launch->store->load();
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->revoking.value_or(false));
  EXPECT_TRUE(launch->api->session.get().has_value());
  EXPECT_TRUE(launch->link->signingOut());
  EXPECT_EQ(sessions->eventNames(), (std::vector<std::string>{"link"}));
}

TEST_F(SessionLinkGuiTest, ASecondLaunchOnTheSameDataFolderRestoresTheLinkWithoutANewSignIn) {
  signIn();
  const std::optional<InstallationState> first = launch->store->load();
  ASSERT_TRUE(first.has_value());

  relaunch();
  EXPECT_EQ(launch->api->connectionStatus.get(), "Saved Halvo sign-in; reconnecting this installation.");
  EXPECT_EQ(launch->api->session.get(), std::optional<NativeSession>(first->session));

  ASSERT_TRUE(load("/"));
  ASSERT_TRUE(waitUntil([this] { return launch->connections == 1; }));

  // The page kept its cookie: the link found the same account, and the server handed back the
  // same installation for the same device and exchange identifier.
  const std::vector<json> links = sessions->eventsNamed("link");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[1].at("installationId"), links[0].at("installationId"));
  EXPECT_EQ(links[1].at("body").at("deviceId"), links[0].at("body").at("deviceId"));
  EXPECT_EQ(links[1].at("body").at("renewal"), links[0].at("body").at("renewal"));
  EXPECT_EQ(sessions->installations().size(), 1u);
  std::size_t signIns = 0;
  for (const auto& request : app->server.requests()) signIns += request.path == "/signin" ? 1 : 0;
  EXPECT_EQ(signIns, 1u);

  const std::optional<InstallationState> restored = launch->store->load();
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->epoch, first->epoch);
  EXPECT_EQ(launch->api->connectionStatus.get(), "Device connected.");
  EXPECT_TRUE(launch->previewContext().has_value());
}

TEST_F(SessionLinkGuiTest, ThePreviewExchangeReadsAndChangesThePagesSetting) {
  signIn();
  const std::shared_ptr<NotificationPreferenceSettings> settings = previewSetting();
  const int generation = launch->link->generation();

  // A read answers the page's preference without touching its user interface or the link.
  ASSERT_TRUE(update(*settings, std::nullopt).succeeded());
  EXPECT_EQ(settings->enabled.get(), std::optional<bool>(true));
  EXPECT_EQ(settings->message.get(), "");
  EXPECT_TRUE(pageSettingsEvents().empty());
  EXPECT_EQ(launch->link->generation(), generation);

  // A change goes through the page's own settings dialog, which is closed again afterwards.
  ASSERT_TRUE(update(*settings, false).succeeded());
  EXPECT_EQ(settings->enabled.get(), std::optional<bool>(false));
  EXPECT_EQ(settings->message.get(), "Message previews are hidden in new alerts.");
  EXPECT_EQ(pageSettingsEvents(), (std::vector<std::string>{"settings.opened", "settings.section",
                                                            "settings.previewsChanged", "settings.closed"}));
  EXPECT_EQ(pagePolicy().at("preferences").at("previews"), false);
  EXPECT_EQ(*launch->window.call("return document.getElementById('settings').hidden;").value, true);

  // The confirmed change dropped what the link had asked for and linked again, sending the new
  // preference; with previews off the notification service gets no context.
  EXPECT_GT(launch->link->generation(), generation);
  ASSERT_TRUE(waitUntil([this] { return launch->connections == 2; }));
  ASSERT_TRUE(launch->settled());
  EXPECT_EQ(sessions->eventsNamed("link").back().at("body").at("notificationPolicy").at("previews"), false);
  EXPECT_FALSE(launch->previewContext().has_value());
  EXPECT_FALSE(launch->store->load()->previews);

  // Turned on again, the next link stores the context again.
  ASSERT_TRUE(update(*settings, true).succeeded());
  EXPECT_EQ(settings->enabled.get(), std::optional<bool>(true));
  EXPECT_EQ(settings->message.get(), "New alerts can show sender names and message text.");
  ASSERT_TRUE(waitUntil([this] { return launch->connections == 3; }));
  ASSERT_TRUE(waitUntil([this] { return launch->previewContext().has_value(); }));
}

TEST_F(SessionLinkGuiTest, APageThatRefusesAChangeKeepsItsSettingAndTheLink) {
  signIn();
  const std::shared_ptr<NotificationPreferenceSettings> settings = previewSetting();
  ASSERT_TRUE(update(*settings, std::nullopt).succeeded());

  const struct {
    const char* name;
    const char* pageChange;
    const char* message;
  } cases[] = {
      {"the page switched to another account on its own",
       "window.__standIn.session.identity = {id: 'user-2', workspaceId: 'workspace-1'};",
       "Your Halvo account changed. Reopen this panel and try again."},
      {"another dialog of the page is open",
       "const other = document.createElement('div'); other.setAttribute('role', 'dialog');"
       " other.setAttribute('aria-label', 'Invite people'); other.textContent = 'Invite';"
       " document.body.append(other);",
       "Close the open dialog in Halvo, then try changing message previews again."},
      {"the page has no settings button", "document.getElementById('open-settings').remove();",
       "Open Halvo’s settings gear → Notifications to change message previews."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reloadAndLink();
    const int generation = launch->link->generation();
    ASSERT_TRUE(launch->window.call(std::string(c.pageChange) + " return null;").succeeded());

    ASSERT_TRUE(update(*settings, false).succeeded());
    EXPECT_EQ(settings->message.get(), c.message);
    EXPECT_EQ(settings->enabled.get(), std::optional<bool>(true));
    EXPECT_TRUE(pageSettingsEvents().empty());
    EXPECT_EQ(launch->link->generation(), generation);
    EXPECT_TRUE(launch->previewContext().has_value());
  }
  // Nothing reached the server's preferences either.
  reloadAndLink();
  EXPECT_EQ(pagePolicy().at("preferences").at("previews"), true);

  // An exchange for another account than the one linked is refused before the page is asked.
  const std::size_t asked = pageCallsNamed("__halvoNativeNotificationPolicy");
  LoopTask<bool> foreign(executor, launch->link->notificationPreviews(HalvoIdentity{"user-2", "workspace-1"}, false));
  const Outcome<bool>& refused = foreign.wait(test::kGuiDeadline);
  ASSERT_FALSE(refused.succeeded());
  EXPECT_THROW(std::rethrow_exception(refused.error), NotificationPreferenceError);
  EXPECT_EQ(pageCallsNamed("__halvoNativeNotificationPolicy"), asked);
}

TEST_F(SessionLinkGuiTest, ASecondChangeWhileOneRunsIsRefused) {
  signIn();
  int exchanges = 0;
  std::weak_ptr<SessionLink> link = launch->link;
  const auto settings = NotificationPreferenceSettings::make(
      launch->api, [link, &exchanges](HalvoIdentity identity, std::optional<bool> desired) -> Task<bool> {
        ++exchanges;
        return link.lock()->notificationPreviews(std::move(identity), desired);
      });

  LoopTask<void> first(executor, settings->update(false));
  ASSERT_TRUE(waitUntil([&settings] { return settings->busy.get(); }));
  LoopTask<void> second(executor, settings->update(true));
  EXPECT_TRUE(second.wait(test::kGuiDeadline).succeeded());
  EXPECT_EQ(exchanges, 1);

  EXPECT_TRUE(first.wait(test::kGuiDeadline).succeeded());
  EXPECT_EQ(exchanges, 1);
  EXPECT_EQ(settings->enabled.get(), std::optional<bool>(false));
  EXPECT_EQ(settings->message.get(), "Message previews are hidden in new alerts.");
  EXPECT_EQ(pagePolicy().at("preferences").at("previews"), false);
  EXPECT_EQ(pageSettingsEvents(), (std::vector<std::string>{"settings.opened", "settings.section",
                                                            "settings.previewsChanged", "settings.closed"}));
}

TEST_F(SessionLinkGuiTest, TheViewReportsCookieChangesAndReadsTheCookiesOfAHost) {
  ASSERT_TRUE(load("/"));
  const std::shared_ptr<CookieChangeSource> cookies = launch->window.view->cookieChanges();
  EXPECT_EQ(cookies, launch->window.view->cookieChanges());
  int changes = 0;
  const Subscription counting = cookies->subscribe([&changes]() { ++changes; });

  const auto read = [&](std::string host) {
    LoopTask<std::vector<Cookie>> reading(executor, cookies->cookies(std::move(host)));
    Outcome<std::vector<Cookie>>& outcome = reading.wait(test::kGuiDeadline);
    EXPECT_TRUE(outcome.succeeded());
    return outcome.value.value_or(std::vector<Cookie>{});
  };
  const auto has = [](const std::vector<Cookie>& found, const std::string& name) {
    return std::any_of(found.begin(), found.end(), [&](const Cookie& cookie) { return cookie.name == name; });
  };

  // A cookie the page's script sets.
  ASSERT_TRUE(launch->window.call("document.cookie = 'probe=page-set; path=/; max-age=600; secure'; return null;")
                  .succeeded());
  ASSERT_TRUE(waitUntil([&changes] { return changes >= 1; }));
  std::vector<Cookie> found = read("127.0.0.1");
  EXPECT_NE(std::find(found.begin(), found.end(), Cookie{"probe", "page-set", "127.0.0.1", "/"}), found.end());
  EXPECT_FALSE(has(read("localhost"), "probe"));

  // A cookie the server sets, which the page's script cannot see.
  const int before = changes;
  ASSERT_TRUE(load("/signin"));
  ASSERT_TRUE(waitUntil([&] { return changes > before; }));
  found = read("127.0.0.1");
  EXPECT_TRUE(has(found, "halvo_session"));
  EXPECT_TRUE(has(found, "probe"));
}

TEST_F(SessionLinkGuiTest, ACookieStoreAndItsReadsMayOutliveTheView) {
  ASSERT_TRUE(load("/signin"));
  std::shared_ptr<CookieChangeSource> cookies = launch->window.view->cookieChanges();
  LoopTask<std::vector<Cookie>> reading(executor, cookies->cookies("127.0.0.1"));
  launch.reset();
  // The read ends one way or the other; the store is let go after the view and its data manager.
  reading.wait(test::kGuiDeadline);
  cookies.reset();
  test::drain(executor.context());
}

// A web application that sets its session cookie again, to the same value, on every answer: the
// store reports each of those as a change, the link's own requests included. The link still
// settles to one adoption and then links only on its timer.
class SlidingSessionCookieTest : public SessionLinkGuiTest {
 protected:
  SlidingSessionCookieTest() { config = {{"resetSessionCookie", true}}; }

  // Waits until no link runs, and once more after a round trip through the page, so that cookie
  // reports still on their way have been compared.
  bool quiet() {
    if (!launch->settled()) return false;
    if (!launch->window.call("return fetch('/api/halvo/session').then(() => null);").succeeded()) return false;
    return launch->settled();
  }
};

TEST_F(SlidingSessionCookieTest, TheLinkSettlesToOneAdoptionAndThenLinksOnlyOnItsTimer) {
  int reports = 0;
  const Subscription counting = launch->window.view->cookieChanges()->subscribe([&reports]() { ++reports; });
  ASSERT_TRUE(load("/"));
  ASSERT_TRUE(load("/signin"));
  ASSERT_TRUE(waitUntil([this] { return launch->connections == 1; }));
  ASSERT_TRUE(quiet());

  const std::optional<NativeSession> adopted = launch->api->session.get();
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(launch->connections, 1);
  EXPECT_EQ(sessions->installations().size(), 1u);
  EXPECT_EQ(launch->api->connectionStatus.get(), "Device connected.");
  EXPECT_EQ(linkLoop.pendingDelays(), std::vector<Duration>{SessionLink::kRefreshInterval});

  for (int tick = 1; tick <= 3; ++tick) {
    SCOPED_TRACE(tick);
    const std::size_t links = sessions->eventsNamed("link").size();
    const int reportsBefore = reports;
    linkLoop.fireTimers();
    ASSERT_TRUE(waitUntil([&] { return launch->connections == 1 + tick; }));
    ASSERT_TRUE(quiet());
    // The link's requests set the cookie again, and the store said so; one link all the same.
    EXPECT_GT(reports, reportsBefore);
    EXPECT_EQ(sessions->eventsNamed("link").size(), links + 1);
    EXPECT_EQ(launch->connections, 1 + tick);
  }
  // Every link returned the same installation's session.
  EXPECT_EQ(sessions->installations().size(), 1u);
  EXPECT_EQ(launch->api->session.get()->renewal->installationId, adopted->renewal->installationId);
}

}  // namespace
}  // namespace halvo
