#include "app/web/halvo_web_view_gtk.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/native/native_api.h"
#include "base/suspend.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "platform/linux/gdbus_launcher_badge.h"
#include "platform/linux/gio_url_launcher.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/web_page_prompts_gtk.h"
#include "shared/halvo_origins.h"
#include "support/memory_keychain.h"
#include "support/stand_in_web_app.h"
#include "support/web_view_window_gtk.h"

// The main web view as the application builds it (the bridge, the coordinator and the web view's
// window content) against the stand-in web application, under
// tests/harness/test-session.sh --tls --display. Each test is its own process.

namespace halvo {
namespace {

using nlohmann::json;
using test::StandInWebApp;
using test::waitUntil;

// Registers, in the session's own XDG folders, a default handler for https links that records the
// URL it is started with, one per line.
std::filesystem::path registerRecordingBrowser() {
  // Relies on the session harness setting both XDG variables to folders of the test session.
  const std::filesystem::path dataHome = std::getenv("XDG_DATA_HOME");
  const std::filesystem::path configHome = std::getenv("XDG_CONFIG_HOME");
  const std::filesystem::path record = dataHome / "opened-links.txt";
  const std::filesystem::path script = dataHome / "record-link.sh";
  // The script appends its first argument as one line to the record file, so each opened link adds
  // one line.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << record.string() << "\"\n";
  // owner_all makes the script executable, so the desktop entry's Exec can start it.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dataHome / "applications");
  // %u hands the link's URL to the script, and NoDisplay keeps the entry out of menus.
  std::ofstream(dataHome / "applications" / "halvo-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
  std::filesystem::create_directories(configHome);
  // This mimeapps.list makes the entry the https handler that GioUrlLauncher's default lookup
  // resolves to.
  std::ofstream(configHome / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=halvo-test-browser.desktop\n";
  return record;
}

std::vector<std::string> linesOf(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  // A file that does not exist yet opens as a failed stream, so the result is an empty vector and
  // not an error.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every LauncherEntry update on the session bus, heard on a connection of its own.
class LauncherEntryWatch {
 public:
  struct Update {
    std::string application;
    std::int64_t count = 0;
    bool visible = false;
  };

  // Keeps two connections: the shared session connection is handed to the badge for sending, and a
  // separate one subscribes, so the signals reach the watch through the bus.
  LauncherEntryWatch() {
    GError* error = nullptr;
    connection_ = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    GErrorPtr failure(error);
    // Thrown from a fixture member's constructor, this fails the test before SetUp runs.
    if (!connection_) throw std::runtime_error("no session bus");
    // A private connection, so that the watch hears the signals through the bus like a launcher.
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    watcher_ = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    // With no sender, path or argument filter, every Update on the interface is recorded,
    // whichever application sent it.
    subscription_ = g_dbus_connection_signal_subscribe(watcher_.get(), nullptr, "com.canonical.Unity.LauncherEntry",
                                                       "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &onSignal,
                                                       this, nullptr);
  }
  // Unsubscribing stops onSignal from being called with a destroyed watch.
  ~LauncherEntryWatch() { g_dbus_connection_signal_unsubscribe(watcher_.get(), subscription_); }

  GDBusConnection* connection() const { return connection_.get(); }

  std::vector<Update> updates;

 private:
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer data) {
    auto* self = static_cast<LauncherEntryWatch*>(data);
    const gchar* application = nullptr;
    GVariant* properties = nullptr;
    // &s borrows the application string from parameters, so it is copied at once. @a{sv} returns a
    // new reference, which is released below.
    g_variant_get(parameters, "(&s@a{sv})", &application, &properties);
    Update update;
    update.application = application;
    gint64 count = 0;
    gboolean visible = FALSE;
    // A missing key leaves the zero and FALSE defaults, so an update without count-visible reads
    // as hidden.
    g_variant_lookup(properties, "count", "x", &count);
    g_variant_lookup(properties, "count-visible", "b", &visible);
    update.count = count;
    update.visible = visible != FALSE;
    g_variant_unref(properties);
    self->updates.push_back(update);
  }

  GObjectPtr<GDBusConnection> connection_;
  GObjectPtr<GDBusConnection> watcher_;
  guint subscription_ = 0;
};

// Every spinner in `widget`'s tree, internal children included.
void collectSpinners(GtkWidget* widget, gpointer found) {
  if (GTK_IS_SPINNER(widget)) static_cast<std::vector<GtkWidget*>*>(found)->push_back(widget);
  // gtk_container_forall also visits internal children, which gtk_container_foreach would skip.
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), &collectSpinners, found);
}

std::vector<GtkWidget*> spinnersIn(GtkWidget* widget) {
  std::vector<GtkWidget*> found;
  collectSpinners(widget, &found);
  return found;
}

// Counts the frames a window's frame clock updates while it lives.
class FrameCounter {
 public:
  // Holds its own reference to the clock so the handler can still be disconnected in the
  // destructor. Copies are deleted because the handler keeps the address of updates_.
  explicit FrameCounter(GtkWidget* window)
      : clock_(GObjectPtr<GdkFrameClock>::ref(gtk_widget_get_frame_clock(window))),
        id_(g_signal_connect(clock_.get(), "update", G_CALLBACK(&FrameCounter::onUpdate), &updates_)) {}
  ~FrameCounter() { g_signal_handler_disconnect(clock_.get(), id_); }
  FrameCounter(const FrameCounter&) = delete;
  FrameCounter& operator=(const FrameCounter&) = delete;

  int updates() const { return updates_; }

 private:
  static void onUpdate(GdkFrameClock*, gpointer count) { ++*static_cast<int*>(count); }

  GObjectPtr<GdkFrameClock> clock_;
  int updates_ = 0;
  gulong id_ = 0;
};

// A native sign-out the test finishes by hand.
Task<bool> pendingSignOut(std::shared_ptr<std::vector<Resumer<bool>>> pending) {
  // The native sign-out does not finish until the test resumes the Resumer stored in pending, and
  // its bool is the task's result.
  auto waiting = suspendUntil<bool>([pending](Resumer<bool> resumer) { pending->push_back(std::move(resumer)); });
  co_return co_await std::move(waiting);
}

// Used as resolveDeployment, so deployment never delays the first load.
Task<void> settledAtOnce() { co_return; }

struct Alert {
  std::string title;
  std::string body;
};

class HalvoWebViewGtkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::gtkAvailable()) GTEST_SKIP() << "needs a display: run it through tests/harness/test-session.sh --display";
    openedLinks = registerRecordingBrowser();
    app.emplace();
    useOrigins(app->url("/").absoluteString());
  }

  void TearDown() override {
    // The window, with the view's widget in it, goes before the view is released. Draining the
    // default context then runs callbacks already queued, before the members are destroyed.
    if (window != nullptr) gtk_widget_destroy(window);
    view.reset();
    test::drain(g_main_context_default());
  }

  // Configures HalvoOrigins process-wide, so the origin set here is the one the next load uses, as
  // the reconnect test shows by re-pointing it.
  void useOrigins(const std::string& origin) {
    auto environment = std::make_shared<MapEnvironment>();
    environment->set("HALVO_ORIGIN", origin);
    // The stand-in's other host plays the auth origin.
    environment->set("HALVO_AUTH_ORIGIN", app->foreignUrl("/").absoluteString());
    HalvoOrigins::configure(environment, Bundle::load("/nonexistent-bundle"));
  }

  // Builds the content as the application does and shows it in a window; the page opens on the
  // current web origin.
  void open() {
    WebKitWebViewFactory::Options options;
    // A fresh directory for each open, so no cookies or cache carry over between tests.
    const auto data = test::freshDataDirectory();
    options.dataDirectory = data;
    options.cacheDirectory = data / "cache";
    options.webExtensionsDirectory = WebKitWebViewFactory::webExtensionsDirectory(HALVO_APP_BUNDLE_DIR);
    factory = std::make_shared<WebKitWebViewFactory>(executor, options);
    badge = std::make_shared<GDBusLauncherBadge>(launcherWatch.connection(), "com.vantrel.Halvo.desktop");
    // postLocalAlert only records title and body, and the open target is ignored.
    bridge = std::make_shared<HalvoBridge>(HalvoBridge::Collaborators{
        .badge = badge,
        .postLocalAlert = [this](std::string title, std::string body,
                                 std::optional<NativeOpenTarget>) { alerts.push_back(Alert{title, body}); },
        .notificationPolicyDidChange = nullptr,
    });
    api = NativeAPI::make(executor,
                          NativeAPI::Collaborators{.keychain = std::make_shared<test::MemoryKeychain>(),
                                                   .bundleIdentifier = "com.vantrel.Halvo"},
                          false);
    view = HalvoWebViewGtk::create(
        executor, HalvoWebViewGtk::Parts{
                      .factory = factory,
                      .bridge = bridge,
                      .coordinator =
                          Coordinator::Collaborators{
                              .model = model,
                              .urlLauncher = std::make_shared<GioUrlLauncher>(executor),
                              .prompts = std::make_shared<GtkWebPagePrompts>(),
                              .isDownloadable = [](const Url& url) { return HalvoOrigins::isTrusted(url); },
                              .signOut = [pending = signOuts]() { return pendingSignOut(pending); },
                          },
                      .api = api,
                      .resolveDeployment = &settledAtOnce,
                      .attachSessionLink = nullptr,
                  });
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), view->widget());
    gtk_widget_show_all(window);
  }

  // Opens the content and waits until the first page has loaded.
  void openAndLoad() {
    open();
    // The view, a finished load and a URL must all be present. The load error is checked
    // separately so that a failed load is reported as itself and not as a timeout.
    ASSERT_TRUE(waitUntil([&] { return view->webView() && !*model->isLoading && view->webView()->url(); }));
    ASSERT_EQ(*model->loadError, std::nullopt);
  }

  Outcome<json> call(std::string body) {
    // Runs body as an async function with no arguments and iterates the loop until it settles or
    // kGuiDeadline passes.
    test::LoopTask<json> running(executor, view->webView()->callAsyncJavaScript(std::move(body), json::object()));
    return std::move(running.wait(test::kGuiDeadline));
  }

  // An empty string when the view has no URL.
  std::string currentUrl() const {
    const auto url = view->webView()->url();
    return url ? url->absoluteString() : std::string();
  }

  std::size_t requestsFor(const std::string& path) {
    std::size_t count = 0;
    for (const auto& request : app->server.requests()) {
      // Compares the whole recorded path, so the callers' paths include any query, as in
      // /elsewhere?from=link.
      if (request.path == path) ++count;
    }
    return count;
  }

  GlibExecutor executor;
  std::filesystem::path openedLinks;
  std::optional<StandInWebApp> app;
  LauncherEntryWatch launcherWatch;
  std::shared_ptr<WebKitWebViewFactory> factory;
  std::shared_ptr<GDBusLauncherBadge> badge;
  std::shared_ptr<HalvoBridge> bridge;
  std::shared_ptr<NativeAPI> api;
  std::shared_ptr<HalvoWebModel> model = std::make_shared<HalvoWebModel>();
  std::shared_ptr<std::vector<Resumer<bool>>> signOuts = std::make_shared<std::vector<Resumer<bool>>>();
  std::vector<Alert> alerts;
  std::shared_ptr<HalvoWebViewGtk> view;
  GtkWidget* window = nullptr;
};

TEST_F(HalvoWebViewGtkTest, OpensTheWebOriginWithTheBridgeInstalled) {
  openAndLoad();
  EXPECT_EQ(currentUrl(), app->url("/").absoluteString());
  EXPECT_FALSE(gtk_widget_get_visible(view->offlinePanel()));
  EXPECT_FALSE(gtk_widget_get_visible(view->banner()));
  const auto globals = call("return [window.__halvoNativeCallWindows, window.__halvoNativeIncomingCallOverlay, "
                            "typeof window.halvoNativeNotify];");
  ASSERT_TRUE(globals.succeeded());
  // Both call-window globals equal 1 and the notify entry point is a function, which shows the
  // bridge scripts ran in the loaded page.
  EXPECT_EQ(*globals.value, json::array({1, 1, "function"}));
}

// Once the page is shown nothing on screen moves, so nothing may keep the window's frame clock
// ticking: a spinner left running on a page or panel that is not shown would wake the main loop
// at the display's frame rate for as long as the application runs.
TEST_F(HalvoWebViewGtkTest, OnceThePageIsShownNoSpinnerRunsAndTheFrameClockComesToRest) {
  openAndLoad();
  const std::vector<GtkWidget*> spinners = spinnersIn(window);
  // Exactly two spinners are expected in the whole tree.
  EXPECT_EQ(spinners.size(), 2U) << "the opening indicator's and the reconnect button's";
  for (GtkWidget* spinner : spinners) {
    gboolean active = FALSE;
    g_object_get(spinner, "active", &active, nullptr);
    // A spinner passes if it is inactive or can be seen; only an active spinner that is not mapped
    // fails.
    EXPECT_FALSE(active && !gtk_widget_get_mapped(spinner)) << "a spinner runs where it cannot be seen";
  }

  // The page's own timers mark the window: half a second for the first paints after the load to
  // end, then two seconds in which the page changes nothing. A running spinner asks for about 60
  // frames a second; a window at rest asks for none.
  ASSERT_TRUE(call("await new Promise((done) => setTimeout(done, 500)); return true;").succeeded());
  // Counting starts after the first 500 ms, so the first paints after the load are left out.
  const FrameCounter frames(window);
  ASSERT_TRUE(call("await new Promise((done) => setTimeout(done, 2000)); return true;").succeeded());
  // Over two seconds a running spinner would ask for about 120 frames, while ten leaves room for a
  // few stray ones.
  EXPECT_LE(frames.updates(), 10) << "the window's frame clock kept ticking while nothing changed";
}

TEST_F(HalvoWebViewGtkTest, AForeignLinkOpensInTheDefaultBrowserAndThePageStays) {
  openAndLoad();
  const std::string foreign = app->foreignUrl("/elsewhere?from=link").absoluteString();
  ASSERT_TRUE(call("const link = document.createElement('a'); link.href = '" + foreign +
                   "'; document.body.appendChild(link); link.click(); return true;")
                  .succeeded());
  // The browser starts on its own, so the test waits until the record file has a line.
  ASSERT_TRUE(waitUntil([&] { return !linesOf(openedLinks).empty(); }));
  EXPECT_EQ(linesOf(openedLinks), std::vector<std::string>{foreign});
  EXPECT_EQ(currentUrl(), app->url("/").absoluteString());
  // No request reached the server, so the link was handed off and not loaded in the view.
  EXPECT_EQ(requestsFor("/elsewhere?from=link"), 0U);
}

TEST_F(HalvoWebViewGtkTest, FramesLoadOnlyWhereTheFrameRuleAllows) {
  openAndLoad();
  // The foreign frame goes in first, so its decision is made before the allowed one loads.
  const auto added = call(
      "const add = (src) => { const frame = document.createElement('iframe'); frame.src = src; "
      "document.body.appendChild(frame); return frame; };"
      "window.__foreign = add('" + app->foreignUrl("/frame").absoluteString() + "');"
      "const allowed = add('" + app->url("/frame").absoluteString() + "');"
      "await new Promise((resolve) => allowed.addEventListener('load', resolve));"
      "return true;");
  ASSERT_TRUE(added.succeeded());
  // Waits until the allowed frame has posted at least once, so the foreign frame's decision has
  // already been made.
  ASSERT_TRUE(waitUntil([&] { return !app->callsNamed("frame.postMessage").empty(); }));
  for (const auto& recorded : app->callsNamed("frame.postMessage")) {
    // Every post came from the allowed frame, none from the foreign one.
    EXPECT_EQ(recorded["page"], app->url("/frame").absoluteString());
  }
  // The refused frame stays on its empty document, which the page can still read.
  const auto foreign = call("return window.__foreign.contentWindow.location.href;");
  ASSERT_TRUE(foreign.succeeded());
  EXPECT_EQ(*foreign.value, "about:blank");
  for (const auto& request : app->server.requests()) {
    const auto host = request.header("Host");
    // A request whose Host starts with localhost is taken as the foreign host's.
    EXPECT_FALSE(request.path == "/frame" && host && host->starts_with("localhost")) << "the foreign frame loaded";
  }
  // A refused frame is not handed to the default browser either.
  EXPECT_TRUE(linesOf(openedLinks).empty());
}

TEST_F(HalvoWebViewGtkTest, EachChangeOfTheUnreadCountSendsOneLauncherUpdate) {
  openAndLoad();
  const auto countIs = [&](std::size_t updates) { return launcherWatch.updates.size() >= updates; };
  for (const int count : {3, 5, 0}) {
    ASSERT_TRUE(call("window.__halvoUnread = " + std::to_string(count) + "; return true;").succeeded());
    // The page's own timer reports it within a second; the model tells when it arrived.
    ASSERT_TRUE(waitUntil([&] { return model->unreadCount() == count; }));
  }
  // Three different counts give three updates: 3, 5 and 0.
  ASSERT_TRUE(waitUntil([&] { return countIs(3); }));
  // A repeat of the same count, and a marker after it on the same connection: the marker arrives
  // after anything the repeat could have sent.
  ASSERT_TRUE(call("window.webkit.messageHandlers.halvoNative.postMessage({kind: 'unread', count: 0}); return true;")
                  .succeeded());
  ASSERT_TRUE(call("window.halvoNativeNotify({title: 'marker'}); return true;").succeeded());
  ASSERT_TRUE(waitUntil([&] { return !alerts.empty(); }));
  // Once the marker's alert has arrived, the repeated count has been handled. A direct badge
  // update then adds a known fourth signal behind anything the repeat sent.
  badge->show(42);
  ASSERT_TRUE(waitUntil([&] { return countIs(4); }));
  // Exactly four means the repeated 0 sent no update.
  ASSERT_EQ(launcherWatch.updates.size(), 4U);
  // A count of 0 is sent as hidden, and every other count as visible.
  const std::pair<std::int64_t, bool> expected[] = {{3, true}, {5, true}, {0, false}, {42, true}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(launcherWatch.updates[i].application, "application://com.vantrel.Halvo.desktop");
    EXPECT_EQ(launcherWatch.updates[i].count, expected[i].first) << i;
    EXPECT_EQ(launcherWatch.updates[i].visible, expected[i].second) << i;
  }
}

TEST_F(HalvoWebViewGtkTest, NotifyFromTheMainFramePostsAnAlertAndFromAFrameNothing) {
  openAndLoad();
  test::ViewEvents events;
  // The subscription lives until the end of the test, so the frame's message is recorded.
  Subscription heard = view->webView()->addObserver(events);
  // A frame of the application's own origin posts through its own handler.
  ASSERT_TRUE(call("const frame = document.createElement('iframe');"
                   "frame.srcdoc = \"<script>window.webkit.messageHandlers.halvoNative.postMessage("
                   "{kind: 'notify', title: 'from the frame'});</script>\";"
                   "document.body.appendChild(frame); return true;")
                  .succeeded());
  ASSERT_TRUE(waitUntil([&] { return !events.messages.empty(); }));
  // The frame's message is reported as not from the main frame.
  EXPECT_FALSE(events.messages[0].isMainFrame);
  ASSERT_TRUE(call("window.halvoNativeNotify({title: 'Ana', body: 'Lunch?'}); return true;").succeeded());
  ASSERT_TRUE(waitUntil([&] { return !alerts.empty(); }));
  // Only one alert: the frame's notify posted none, and the main frame's did.
  ASSERT_EQ(alerts.size(), 1U);
  EXPECT_EQ(alerts[0].title, "Ana");
  EXPECT_EQ(alerts[0].body, "Lunch?");
}

TEST_F(HalvoWebViewGtkTest, TheSignOutPageWaitsForTheNativeSignOut) {
  for (const char* path : {"/logout", "/logout/"}) {
    // Both spellings answer with a page, so a sign-out that is let through has somewhere to land.
    app->server.route("GET", path, {test::StandInServer::Answer().contentType("text/html").body("signed out")});
  }
  openAndLoad();
  const std::string appUrl = app->url("/").absoluteString();
  struct Case {
    const char* path;
    bool signedOut;
  };
  // The first case refuses the sign-out and the next two accept it, with and without the trailing
  // slash.
  for (const Case c : {Case{"/logout", false}, Case{"/logout", true}, Case{"/logout/", true}}) {
    SCOPED_TRACE(std::string(c.path) + (c.signedOut ? " signed out" : " not signed out"));
    // After an accepted sign-out the view is left on the sign-out page, so it is reloaded back to
    // the application before the next case.
    if (currentUrl() != appUrl) {
      view->presenter()->reconnect();
      ASSERT_TRUE(waitUntil([&] { return !*model->isLoading && currentUrl() == appUrl; }));
    }
    // Cleared before navigating, so index 0 below is this case's sign-out.
    signOuts->clear();
    const std::size_t before = requestsFor(c.path);
    const std::string target = app->foreignUrl(c.path).absoluteString();
    ASSERT_TRUE(call("location.href = '" + target + "'; return true;").succeeded());
    ASSERT_TRUE(waitUntil([&] { return !signOuts->empty(); }));
    // While the native sign-out is suspended, the page has not been requested and the view is
    // still on the application.
    EXPECT_EQ(requestsFor(c.path), before) << "the sign-out page was asked for before the native sign-out ended";
    EXPECT_EQ(currentUrl(), appUrl);
    (*signOuts)[0].resume(c.signedOut);
    if (c.signedOut) {
      ASSERT_TRUE(waitUntil([&] { return currentUrl() == target && !*model->isLoading; }));
      EXPECT_EQ(requestsFor(c.path), before + 1);
    } else {
      // The page stays; a page function's round trip shows the refusal has been applied.
      ASSERT_TRUE(call("return location.href;").succeeded());
      EXPECT_EQ(currentUrl(), appUrl);
      EXPECT_EQ(requestsFor(c.path), before);
    }
  }
}

TEST_F(HalvoWebViewGtkTest, AnUnreachableOriginShowsTheOfflinePanelUntilAReconnectReachesIt) {
  // Nothing listens where the origin points.
  const std::string reachable = app->url("/").absoluteString();
  {
    StandInWebApp gone;
    useOrigins(gone.url("/").absoluteString());
  }
  open();
  ASSERT_TRUE(waitUntil([&] { return model->loadError->has_value(); }));
  EXPECT_TRUE(gtk_widget_get_visible(view->offlinePanel()));
  // The offline panel shows the model's load error word for word.
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(view->offlineMessage()))), **model->loadError);
  EXPECT_TRUE(gtk_widget_get_sensitive(view->reconnectButton()));

  // The application is back, where the origin now points; "Reconnect" reaches it.
  useOrigins(reachable);
  gtk_button_clicked(GTK_BUTTON(view->reconnectButton()));
  ASSERT_TRUE(waitUntil([&] { return !*model->isLoading && !model->loadError->has_value(); }));
  EXPECT_FALSE(gtk_widget_get_visible(view->offlinePanel()));
  EXPECT_EQ(currentUrl(), reachable);
}

TEST_F(HalvoWebViewGtkTest, AKilledWebProcessAsksForAReconnectAndReconnectReloads) {
  openAndLoad();
  const auto processes = test::webProcesses();
  ASSERT_FALSE(processes.empty());
  // Every web process is killed, so the view cannot carry on in any of them.
  for (const pid_t process : processes) ::kill(process, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return model->loadError->has_value(); }));
  // A crashed process reports the reload-needed text, not a network error, and loading has
  // stopped.
  EXPECT_EQ(**model->loadError, HalvoWebModel::kReloadNeededText);
  EXPECT_TRUE(gtk_widget_get_visible(view->offlinePanel()));
  EXPECT_FALSE(*model->isLoading);

  gtk_button_clicked(GTK_BUTTON(view->reconnectButton()));
  ASSERT_TRUE(waitUntil([&] { return !*model->isLoading && !model->loadError->has_value(); }));
  EXPECT_FALSE(gtk_widget_get_visible(view->offlinePanel()));
  // The state element is present in the reloaded page, so it runs in a new web process.
  const auto alive = call("return document.getElementById('state') !== null;");
  ASSERT_TRUE(alive.succeeded());
  EXPECT_EQ(*alive.value, true);
}

}  // namespace
}  // namespace halvo
