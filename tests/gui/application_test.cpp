#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <initializer_list>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "platform/environment.h"
#include "platform/linux/keyfile_user_defaults.h"
#include "platform/user_defaults.h"
#include "support/deadlines.h"
#include "support/fake_notification_server.h"
#include "support/preview_scenario.h"
#include "support/stand_in_calls.h"
#include "support/stand_in_web_app.h"
#include "support/web_view_window_gtk.h"
#include "support/x11_window_gtk.h"

// Xlib's macros (None, Bool, Status) clash with GoogleTest's names: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// The application itself, as built into its bundle, run against the stand-in web application in
// the test session (tests/harness/test-session.sh --tls --display): its own process on the
// session's bus and display, driven the way the desktop drives it (a second launch, the window
// manager's close request, keys, signals) and observed through what the stand-in records and
// what the X server shows.

namespace halvo {
namespace {

using nlohmann::json;
using test::StandInWebApp;
using test::waitUntil;

const std::string kProgram = std::string(HALVO_APP_BUNDLE_DIR) + "/bin/Vantrel_Halvo";

// Waits until `done` holds, like test::waitUntil, for state that lives in other processes (what
// the stand-in recorded, what the X server shows): nothing on this loop announces it, so the
// loop wakes to look again every little while until it holds or the deadline passes.
bool waitFor(const std::function<bool()>& done) {
  const guint wake = g_timeout_add(25, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const bool held = waitUntil(done);
  g_source_remove(wake);
  return held;
}

// One run of the program, with the test's environment and a few variables of its own. With
// `readErrors`, what it writes on its standard error (its log among it) is kept, line by line,
// and passed on to the test's own.
class Program {
 public:
  Program(const std::vector<std::string>& arguments, const std::vector<std::pair<std::string, std::string>>& variables,
          bool readErrors = false) {
    GSubprocessLauncher* launcher =
        g_subprocess_launcher_new(readErrors ? G_SUBPROCESS_FLAGS_STDERR_PIPE : G_SUBPROCESS_FLAGS_NONE);
    for (const auto& [name, value] : variables) g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    std::vector<const gchar*> argv{kProgram.c_str()};
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    GError* error = nullptr;
    process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    g_object_unref(launcher);
    if (process_ == nullptr) {
      ADD_FAILURE() << "cannot start " << kProgram << ": " << (error != nullptr ? error->message : "");
      g_clear_error(&error);
      return;
    }
    g_subprocess_wait_async(process_, nullptr, &Program::onExit, state_.get());
    if (readErrors) {
      state_->readingErrors = true;
      readErrorLine(g_data_input_stream_new(g_subprocess_get_stderr_pipe(process_)), state_);
    }
  }
  ~Program() {
    if (process_ != nullptr && !state_->exited) {
      g_subprocess_force_exit(process_);
      waitUntil([this]() { return state_->exited; });
    }
    // The pipe ends with the process; its reader lets go of it then.
    waitUntil([this]() { return !state_->readingErrors; });
    if (process_ != nullptr) g_object_unref(process_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return process_ != nullptr; }
  bool exited() const { return state_->exited; }
  pid_t pid() const { return process_ != nullptr ? static_cast<pid_t>(std::stoi(g_subprocess_get_identifier(process_))) : -1; }
  void signal(int number) { g_subprocess_send_signal(process_, number); }

  // Whether a line the program wrote on its standard error holds `text`.
  bool wroteError(const std::string& text) const {
    for (const std::string& line : state_->errorLines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Waits until the program has ended; its exit status, or none when it did not end or was
  // killed by a signal.
  std::optional<int> waitForExit() {
    if (!waitUntil([this]() { return state_->exited; })) return std::nullopt;
    if (!g_subprocess_get_if_exited(process_)) return std::nullopt;
    return g_subprocess_get_exit_status(process_);
  }

 private:
  struct State {
    bool exited = false;
    bool readingErrors = false;
    std::vector<std::string> errorLines;
  };
  static void onExit(GObject*, GAsyncResult*, gpointer data) { static_cast<State*>(data)->exited = true; }

  // Reads one line of `stream` (owning a reference to it) after another until it ends.
  static void readErrorLine(GDataInputStream* stream, std::shared_ptr<State> state) {
    g_data_input_stream_read_line_async(stream, G_PRIORITY_DEFAULT, nullptr, &Program::onErrorLine,
                                        new std::shared_ptr<State>(std::move(state)));
  }
  static void onErrorLine(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<std::shared_ptr<State>> state(static_cast<std::shared_ptr<State>*>(data));
    auto* stream = G_DATA_INPUT_STREAM(source);
    gchar* line = g_data_input_stream_read_line_finish(stream, result, nullptr, nullptr);
    if (line == nullptr) {
      g_object_unref(stream);
      (*state)->readingErrors = false;
      return;
    }
    std::fprintf(stderr, "%s\n", line);
    (*state)->errorLines.emplace_back(line);
    g_free(line);
    readErrorLine(stream, *state);
  }

  GSubprocess* process_ = nullptr;
  // Outlives the process object's wait, which may answer after the test let go of it.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The X server as the window manager shows it.
class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {}
  ~Screen() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The managed normal (not dialog) top-level window of process `pid` titled `title`, or 0.
  Window find(pid_t pid, const std::string& title) {
    const std::vector<unsigned long> normal{XInternAtom(display_, "_NET_WM_WINDOW_TYPE_NORMAL", False)};
    for (const Window window : managedWindows()) {
      if (property(window, "_NET_WM_PID") == std::vector<unsigned long>{static_cast<unsigned long>(pid)} &&
          property(window, "_NET_WM_WINDOW_TYPE") == normal && text(window, "_NET_WM_NAME") == title) {
        return window;
      }
    }
    return 0;
  }

  // A managed window of process `pid` titled `title`, of any type, or 0.
  Window findAnyType(pid_t pid, const std::string& title) {
    for (const Window window : managedWindows()) {
      if (property(window, "_NET_WM_PID") == std::vector<unsigned long>{static_cast<unsigned long>(pid)} &&
          text(window, "_NET_WM_NAME") == title) {
        return window;
      }
    }
    return 0;
  }

  // A managed dialog of process `pid` titled `title`, or 0.
  Window findDialog(pid_t pid, const std::string& title) {
    for (const Window window : managedWindows()) {
      if (property(window, "_NET_WM_PID") == std::vector<unsigned long>{static_cast<unsigned long>(pid)} &&
          hasType(window, "_NET_WM_WINDOW_TYPE_DIALOG") && text(window, "_NET_WM_NAME") == title) {
        return window;
      }
    }
    return 0;
  }

  // The window that has the focus, as the window manager says; 0 for none.
  Window active() {
    const std::vector<unsigned long> found = property(DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW");
    return found.empty() ? 0 : found.front();
  }

  // Whether the window's type is `type` (_NET_WM_WINDOW_TYPE_...).
  bool hasType(Window window, const char* type) {
    return property(window, "_NET_WM_WINDOW_TYPE") ==
           std::vector<unsigned long>{XInternAtom(display_, type, False)};
  }

  bool isShown(Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return false;
    return attributes.map_state == IsViewable;
  }

  // What the window manager sends when the user clicks the close button.
  void askToClose(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  // The window the window manager keeps `window` over (WM_TRANSIENT_FOR), or 0.
  Window transientFor(Window window) {
    Window parent = 0;
    if (XGetTransientForHint(display_, window, &parent) == 0) return 0;
    return parent;
  }

  // Where the window's content lies on the screen, and the screen's own size.
  struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  Area area(Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return {};
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
  }
  Area screenArea() {
    return {0, 0, DisplayWidth(display_, DefaultScreen(display_)), DisplayHeight(display_, DefaultScreen(display_))};
  }

  bool available() const { return display_ != nullptr; }

 private:
  std::vector<Window> managedWindows() {
    std::vector<Window> windows;
    for (const unsigned long id : property(DefaultRootWindow(display_), "_NET_CLIENT_LIST")) windows.push_back(id);
    return windows;
  }

  std::vector<unsigned long> property(Window window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1024, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + count);
    }
    if (data != nullptr) XFree(data);
    return values;
  }

  std::string text(Window window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string value;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1024, False,
                           XInternAtom(display_, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 8) {
      value.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) XFree(data);
    return value;
  }

  Display* display_;
};

// Runs xdotool with `arguments` after activating `window` through the window manager, as the
// user's focus would; whether it succeeded.
bool xdotoolOn(Window window, std::initializer_list<const char*> arguments) {
  const std::string id = std::to_string(window);
  std::vector<const gchar*> argv{"xdotool", "windowactivate", "--sync", id.c_str()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                    nullptr, &status, &error)) {
    ADD_FAILURE() << "cannot run xdotool: " << (error != nullptr ? error->message : "");
    g_clear_error(&error);
    return false;
  }
  return g_spawn_check_wait_status(status, nullptr);
}

// Types keys into `window` as the user would.
bool pressKeys(Window window, const char* keys) { return xdotoolOn(window, {"key", "--clearmodifiers", keys}); }

// Hands a remote notification's payload to the running application's push inbox, as the push
// sender's relay does; the D-Bus error's name when it is refused.
std::optional<std::string> deliverToTheInbox(const json& payload) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string failure = error != nullptr ? error->message : "no session bus";
    g_clear_error(&error);
    return failure;
  }
  const std::string text = payload.dump();
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "com.vantrel.Halvo", "/com/vantrel/Halvo/Push", "com.vantrel.Halvo.Push1", "Deliver",
      g_variant_new("(s)", text.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(std::chrono::milliseconds(test::kHangLimit).count()), nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    gchar* name = g_dbus_error_get_remote_error(error);
    std::string failure = name != nullptr ? name : (error != nullptr ? error->message : "");
    g_free(name);
    g_clear_error(&error);
    return failure;
  }
  g_variant_unref(reply);
  return std::nullopt;
}

// Every launcher entry update on the session bus, as a dock would see them: {"uri","count",
// "visible"} in the order they arrived.
class LauncherUpdates {
 public:
  LauncherUpdates() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    if (bus_ == nullptr) return;
    subscription_ = g_dbus_connection_signal_subscribe(bus_, nullptr, "com.canonical.Unity.LauncherEntry", "Update",
                                                       nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       &LauncherUpdates::onUpdate, this, nullptr);
  }
  ~LauncherUpdates() {
    if (bus_ == nullptr) return;
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
  LauncherUpdates(const LauncherUpdates&) = delete;
  LauncherUpdates& operator=(const LauncherUpdates&) = delete;

  std::vector<json> updates;

 private:
  static void onUpdate(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv})"))) return;
    const gchar* uri = nullptr;
    GVariant* properties = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
    gint64 count = -1;
    gboolean visible = FALSE;
    g_variant_lookup(properties, "count", "x", &count);
    g_variant_lookup(properties, "count-visible", "b", &visible);
    g_variant_unref(properties);
    static_cast<LauncherUpdates*>(data)->updates.push_back(
        json{{"uri", uri}, {"count", count}, {"visible", visible == TRUE}});
  }

  GDBusConnection* bus_;
  guint subscription_ = 0;
};

// Types `text` into the focused field of `window` in place of what it holds.
bool replaceText(Window window, const std::string& text) {
  return xdotoolOn(window, {"key", "--clearmodifiers", "ctrl+a", "type", "--clearmodifiers", text.c_str()});
}

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::gtkAvailable() || !screen.available()) {
      GTEST_SKIP() << "needs a display: run it through tests/harness/test-session.sh --display";
    }
    app.emplace();
  }

  // Starts the application on the stand-in and waits until its main window shows the page.
  void launch(std::vector<std::pair<std::string, std::string>> variables = {}) {
    variables.emplace_back("HALVO_ORIGIN", app->server.origin());
    program = std::make_unique<Program>(std::vector<std::string>{}, variables, readErrors);
    ASSERT_TRUE(program->started());
    ASSERT_TRUE(waitFor([this]() { return pageLoads() == 1 && (window = screen.find(program->pid(), "Vantrel Halvo")); }))
        << "the main window did not show the stand-in page";
    ASSERT_TRUE(waitFor([this]() { return screen.isShown(window); }));
    // The page's script has been fetched.
    ASSERT_TRUE(waitFor([this]() { return scriptLoaded(); }));
  }

  // Runs a second instance with `arguments` and waits for it to hand them over and end.
  void launchAgain(const std::vector<std::string>& arguments) {
    Program second(arguments, {{"HALVO_ORIGIN", app->server.origin()}});
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.waitForExit(), 0) << "a second launch hands over its arguments and exits with 0";
  }

  int pageLoads() {
    int loads = 0;
    for (const auto& request : app->server.requests()) {
      if (request.method == "GET" && request.path == "/") ++loads;
    }
    return loads;
  }

  bool scriptLoaded() {
    for (const auto& request : app->server.requests()) {
      if (request.path == "/stand-in/app.js") return true;
    }
    return false;
  }

  std::vector<json> opened() {
    std::vector<json> targets;
    for (const json& call : app->callsNamed("__halvoOpen")) targets.push_back(call.at("args").at(0));
    return targets;
  }

  // What the stand-in's deliveries saw, of one kind ("register", "preview", "resolve").
  std::vector<json> deliveryEvents(const std::string& kind) {
    std::vector<json> found;
    const json answer = app->command({{"action", "deliveryEvents"}});
    for (const json& event : answer.at("events")) {
      if (event.at("event") == kind) found.push_back(event);
    }
    return found;
  }

  // Waits until the window manager shows the settings window; 0 when it does not.
  Window waitForSettings() {
    Window settings = 0;
    waitFor([this, &settings]() {
      settings = screen.findAnyType(program->pid(), "Vantrel Halvo Settings");
      return settings != 0 && screen.isShown(settings);
    });
    return settings;
  }

  // Waits until the window manager shows a dialog of the program titled "Vantrel Halvo" other
  // than `before`; 0 when none shows.
  Window waitForDialog(Window before = 0) {
    Window dialog = 0;
    waitFor([this, &dialog, before]() {
      dialog = screen.findDialog(program->pid(), "Vantrel Halvo");
      return dialog != 0 && dialog != before && screen.isShown(dialog);
    });
    return dialog;
  }

  // Asks for notifications again from the settings window, with keys, as the user does: Ctrl+comma,
  // "Enable notifications", the help alert's "Open notification settings", then "Allow" in the
  // consent dialog shown again; waits until the record in `defaultsFile` says granted. The
  // settings window it opened is left in `settings`.
  void allowAgainFromTheSettings(const std::optional<std::filesystem::path>& defaultsFile, Window& settings) {
    ASSERT_TRUE(pressKeys(window, "ctrl+comma"));
    settings = waitForSettings();
    ASSERT_NE(settings, 0u) << "no settings window";
    // "Enable notifications" is the first control that takes the focus (the update controls are
    // off in this build).
    ASSERT_TRUE(pressKeys(settings, "space"));
    const Window help = waitForDialog();
    ASSERT_NE(help, 0u) << "no help alert";
    // "Not now" has the focus; "Open notification settings" is next to it.
    ASSERT_TRUE(xdotoolOn(help, {"key", "--clearmodifiers", "Tab", "space"}));
    ASSERT_TRUE(waitFor([this, help]() { return screen.findDialog(program->pid(), "Vantrel Halvo") != help; }));

    const Window consent = waitForDialog(help);
    ASSERT_NE(consent, 0u) << "the consent dialog did not show again";
    // "Don't Allow" has the focus; "Allow" is next to it.
    ASSERT_TRUE(xdotoolOn(consent, {"key", "--clearmodifiers", "Tab", "space"}));
    ASSERT_TRUE(waitFor([&defaultsFile]() {
      return KeyFileUserDefaults(defaultsFile).string(kNotificationConsentKey) ==
             std::optional<std::string>(kNotificationConsentGranted);
    }));
  }

  Screen screen;
  std::optional<StandInWebApp> app;
  std::unique_ptr<Program> program;
  Window window = 0;
  // Whether `launch` keeps what the program writes on its standard error.
  bool readErrors = false;
};

TEST_F(ApplicationTest, ADeepLinkSentToTheRunningInstanceReachesThePageExactly) {
  launch();
  launchAgain({"halvo://conversation/abc_1-2"});
  ASSERT_TRUE(waitFor([this]() { return !opened().empty(); }));
  EXPECT_EQ(opened(), std::vector<json>{json({{"kind", "message"}, {"id", "abc_1-2"}})});
  EXPECT_TRUE(screen.isShown(window));
}

// Signed out, the page's main frame follows a link to a file it cannot show: the answer becomes a
// download, which nobody may save, and the page stays. The load never finishes, yet it must not
// leave the page loading for good: a deep link afterwards still reaches the page.
TEST_F(ApplicationTest, AfterALinkToAnAttachmentADeepLinkStillReachesThePage) {
  app.emplace(json{{"pageCommands", true}});
  launch();
  const std::string attachment = "/download/file?name=notes.bin&type=application/octet-stream";
  app->runInPage("{ const link = document.createElement('a'); link.href = '" + attachment +
                 "'; document.body.appendChild(link); link.click(); }");
  ASSERT_TRUE(waitFor([this, &attachment]() {
    for (const auto& request : app->server.requests()) {
      if (request.path == attachment) return true;
    }
    return false;
  })) << "the page did not follow the link";

  launchAgain({"halvo://conversation/abc_1-2"});
  ASSERT_TRUE(waitFor([this]() { return !opened().empty(); })) << "the deep link never reached the page";
  EXPECT_EQ(opened(), std::vector<json>{json({{"kind", "message"}, {"id", "abc_1-2"}})});
  // On the page that stayed, loaded once.
  EXPECT_EQ(app->callsNamed("__halvoOpen").front().at("page"), app->url("/").absoluteString());
  EXPECT_EQ(pageLoads(), 1);
}

TEST_F(ApplicationTest, RefusedDeepLinksOpenNothing) {
  launch();
  for (const char* refused : {"halvo://conversation/abc_1-2?x=1", "halvo://conversation/abc#frag",
                              "halvo://Conversation/abc", "halvo://conversation/a%41", "halvo://channel/abc",
                              "halvo://user@conversation/abc", "halvo://conversation:8080/abc"}) {
    SCOPED_TRACE(refused);
    launchAgain({refused});
  }
  // Links are handled in the order they arrive: once this one has been opened, the refused ones
  // before it would have been too.
  launchAgain({"halvo://event/e_9"});
  ASSERT_TRUE(waitFor([this]() { return !opened().empty(); }));
  EXPECT_EQ(opened(), std::vector<json>{json({{"kind", "event"}, {"id", "e_9"}})});
}

TEST_F(ApplicationTest, ClosingTheWindowKeepsTheProcessAndLaunchingAgainShowsTheSameWindowWithoutANewLoad) {
  launch();
  screen.askToClose(window);
  ASSERT_TRUE(waitFor([this]() { return !screen.isShown(window); }));
  EXPECT_FALSE(program->exited());

  launchAgain({});
  ASSERT_TRUE(waitFor([this]() { return screen.isShown(window); }));
  EXPECT_EQ(screen.find(program->pid(), "Vantrel Halvo"), window);
  EXPECT_EQ(pageLoads(), 1);
}

TEST_F(ApplicationTest, ControlRLoadsTheOriginAgain) {
  launch();
  ASSERT_TRUE(pressKeys(window, "ctrl+r"));
  ASSERT_TRUE(waitFor([this]() { return pageLoads() == 2; }));
}

TEST_F(ApplicationTest, ControlCommaOpensTheSettingsWindowAndClosingItKeepsTheMainWindow) {
  launch();
  ASSERT_TRUE(pressKeys(window, "ctrl+comma"));
  Window settings = 0;
  ASSERT_TRUE(waitFor([this, &settings]() {
    settings = screen.findAnyType(program->pid(), "Vantrel Halvo Settings");
    return settings != 0 && screen.isShown(settings);
  }));
  screen.askToClose(settings);
  ASSERT_TRUE(waitFor([this]() {
    const Window shown = screen.findAnyType(program->pid(), "Vantrel Halvo Settings");
    return shown == 0 || !screen.isShown(shown);
  }));
  EXPECT_TRUE(screen.isShown(window));
  EXPECT_FALSE(program->exited());
}

// The settings window opens over the main window and wholly on the screen (1280 × 800 in the test
// session), its form scrolling in what the screen leaves.
TEST_F(ApplicationTest, TheSettingsWindowOpensOverTheMainWindowAndWithinTheScreen) {
  launch();
  ASSERT_TRUE(pressKeys(window, "ctrl+comma"));
  Window settings = 0;
  ASSERT_TRUE(waitFor([this, &settings]() {
    settings = screen.findAnyType(program->pid(), "Vantrel Halvo Settings");
    return settings != 0 && screen.isShown(settings);
  }));
  EXPECT_EQ(screen.transientFor(settings), window);

  const Screen::Area shown = screen.area(settings);
  const Screen::Area main = screen.area(window);
  const Screen::Area whole = screen.screenArea();
  EXPECT_GE(shown.x, 0);
  EXPECT_GE(shown.y, 0);
  EXPECT_LE(shown.x + shown.width, whole.width);
  EXPECT_LE(shown.y + shown.height, whole.height);
  const int centreX = shown.x + shown.width / 2;
  const int centreY = shown.y + shown.height / 2;
  EXPECT_TRUE(centreX >= main.x && centreX <= main.x + main.width && centreY >= main.y &&
              centreY <= main.y + main.height)
      << "settings at " << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height << ", main at "
      << main.x << "," << main.y << " " << main.width << "x" << main.height;
}

// At quit the application ends its presence with a leave, and it ends only once the page has sent
// it: the stand-in has the leave by the time the program has exited. The page is kept busy for a
// second when the quit comes, so the leave's script can run only well after the loop's first idle
// moment, as on a page that is slow to answer.
TEST_F(ApplicationTest, QuittingSendsThePresenceLeaveBeforeTheProgramEnds) {
  app.emplace(json{{"pageCommands", true}});
  launch();
  app->runInPage("location.href = '/signin';");
  std::vector<test::StandInPresenceReport> reports;
  ASSERT_TRUE(waitFor([this, &reports]() {
    reports = test::presenceReports(*app);
    return !reports.empty();
  })) << "the signed-in application reported no presence";
  const json clientId = reports.front().body.at("clientId");

  // The synchronous request tells the test that the page's second of work has begun.
  app->runInPage(
      "const started = new XMLHttpRequest();"
      "started.open('GET', '/stand-in/busy-started', false);"
      "started.send();"
      "const end = Date.now() + 1000;"
      "while (Date.now() < end) {}");
  ASSERT_TRUE(waitFor([this]() {
    for (const auto& request : app->server.requests()) {
      if (request.path == "/stand-in/busy-started") return true;
    }
    return false;
  }));
  program->signal(SIGTERM);
  ASSERT_EQ(program->waitForExit(), 0);

  reports = test::presenceReports(*app);
  ASSERT_FALSE(reports.empty());
  const test::StandInPresenceReport& last = reports.back();
  EXPECT_TRUE(last.body.value("leave", false)) << last.body.dump();
  EXPECT_EQ(last.body.value("clientId", json()), clientId);
  EXPECT_TRUE(last.sessionCookie);
}

TEST_F(ApplicationTest, ControlQQuitsCleanly) {
  launch();
  ASSERT_TRUE(pressKeys(window, "ctrl+q"));
  EXPECT_EQ(program->waitForExit(), 0);
}

TEST_F(ApplicationTest, TerminationSignalsQuitCleanly) {
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(number));
    app.emplace();
    launch();
    program->signal(number);
    EXPECT_EQ(program->waitForExit(), 0);
  }
}

TEST_F(ApplicationTest, WithNativeIntegrationOffThePageStillLoadsAndADeepLinkOpensNothing) {
  launch({{"HALVO_NATIVE_BRIDGE", "0"}});
  launchAgain({"halvo://conversation/abc_1-2"});
  // The window came forward; nothing reached the page. The quit is the barrier: links are
  // handled before the quit that follows them.
  ASSERT_TRUE(pressKeys(window, "ctrl+q"));
  EXPECT_EQ(program->waitForExit(), 0);
  EXPECT_TRUE(opened().empty());
}

TEST_F(ApplicationTest, ThePagesUnreadCountIsTheLauncherBadgeFromItsFirstChange) {
  app.emplace(json{{"pageCommands", true}});
  LauncherUpdates launcher;
  launch();
  app->runInPage("window.__halvoUnread = 7;");
  ASSERT_TRUE(waitFor([&launcher]() { return !launcher.updates.empty(); }));
  app->runInPage("window.__halvoUnread = 0;");
  ASSERT_TRUE(waitFor([&launcher]() { return launcher.updates.size() == 2; }));
  const std::string uri = "application://com.vantrel.Halvo.desktop";
  EXPECT_EQ(launcher.updates, (std::vector<json>{{{"uri", uri}, {"count", 7}, {"visible", true}},
                                                 {{"uri", uri}, {"count", 0}, {"visible", false}}}));
}

TEST_F(ApplicationTest, AWindowThePageOpensIsAFloatingCallPanelThatItsCloseButtonEnds) {
  app.emplace(json{{"pageCommands", true}});
  launch();
  // The web application opens a blank window and fills it in itself.
  app->runInPage(
      "const call = window.open('', '_blank', 'width=400,height=300');"
      "call.document.title = 'Call with Ada';"
      "call.document.body.textContent = 'Ringing';");
  Window panel = 0;
  ASSERT_TRUE(waitFor([this, &panel]() {
    panel = screen.findAnyType(program->pid(), "Call with Ada");
    return panel != 0 && screen.isShown(panel);
  })) << "the page's window did not show as a call panel";
  EXPECT_TRUE(screen.hasType(panel, "_NET_WM_WINDOW_TYPE_UTILITY"));
  EXPECT_TRUE(test::hasState(panel, "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(test::hasState(panel, "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(test::isOnAllDesktops(panel));

  screen.askToClose(panel);
  ASSERT_TRUE(waitFor([this]() { return screen.findAnyType(program->pid(), "Call with Ada") == 0; }));
  EXPECT_TRUE(screen.isShown(window));
  EXPECT_FALSE(program->exited());
}

TEST_F(ApplicationTest, ACallRingingForTheSignedInUserShowsTheFloatingPanelUntilItStopsRinging) {
  app.emplace(json{{"pageCommands", true}});
  launch();
  app->runInPage("location.href = '/signin';");
  test::StandInCalls calls(*app);
  const double now = std::floor(SystemClock().nowMilliseconds());
  calls.ring(json::array({{{"id", "room-1"}, {"channelId", "dm-room-1"}, {"callerId", "ada"}, {"participants", 1},
                           {"startedAt", now - 1'000}}}),
             json::array({{{"id", "dm-room-1"}, {"kind", "dm"}, {"muted", false}, {"members", {"user-1", "ada"}}}}),
             json::array({{{"id", "ada"}, {"name", "Ada Lovelace"}, {"avatar", {{"updatedAt", 0}}}}}));

  Window panel = 0;
  ASSERT_TRUE(waitFor([this, &panel]() {
    panel = screen.findAnyType(program->pid(), "Incoming Vantrel Halvo call");
    return panel != 0 && screen.isShown(panel);
  })) << "no incoming-call panel";
  EXPECT_TRUE(test::hasState(panel, "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(test::isOnAllDesktops(panel));
  EXPECT_NE(test::activeWindow(), std::optional<::Window>(panel)) << "the panel took the focus";

  // The call stops ringing: the panel goes.
  calls.ring(json::array(), json::array(), json::array());
  ASSERT_TRUE(waitFor([this]() {
    const Window shown = screen.findAnyType(program->pid(), "Incoming Vantrel Halvo call");
    return shown == 0 || !screen.isShown(shown);
  }));
  EXPECT_TRUE(screen.isShown(window));
}

TEST_F(ApplicationTest, ASignedInUsersDownloadIsSavedWhereTheSavePanelSays) {
  app.emplace(json{{"pageCommands", true}});
  launch();
  app->runInPage("location.href = '/signin';");
  ASSERT_TRUE(waitFor([this]() {
    const json answer = app->command({{"action", "sessionEvents"}});
    for (const json& event : answer.at("events")) {
      if (event.at("event") == "link") return true;
    }
    return false;
  })) << "the application did not link the signed-in session";

  app->runInPage("__standInDownload('/download/file?name=minutes.txt');");
  Window panel = 0;
  ASSERT_TRUE(waitFor([this, &panel]() {
    panel = screen.findAnyType(program->pid(), "Save");
    return panel != 0 && screen.isShown(panel);
  })) << "no save panel";
  const std::filesystem::path folder = std::filesystem::path(g_get_home_dir()) / "Chosen";
  std::filesystem::create_directories(folder);
  const std::filesystem::path chosen = folder / "minutes from the call.txt";
  ASSERT_TRUE(replaceText(panel, chosen.string()));
  ASSERT_TRUE(pressKeys(panel, "Return"));

  const auto contents = [&chosen]() {
    std::ifstream file(chosen, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  };
  ASSERT_TRUE(waitFor([&contents]() { return contents() == "A file from the Halvo stand-in.\n"; }));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(g_get_home_dir()) / "Downloads" / "minutes.txt"));
}

// The whole road of a message notification: the user signs in on the page; the application links
// its device session and registers for pushes; a push with mutable content reaches the inbox; the
// notification service fetches the preview with the linked session; the desktop shows it; the
// user clicks it; the server resolves the delivery and the page opens the message.
TEST_F(ApplicationTest, ASignedInUserClicksAPushedMessagePreviewAndThePageOpensTheMessage) {
  app.emplace(json{{"pageCommands", true}});
  test::FakeNotificationServer desktop;
  // Notifications were allowed on an earlier launch, so no consent prompt stands in the way.
  KeyFileUserDefaults(userDefaultsFile(ProcessEnvironment(), "com.vantrel.Halvo"))
      .setString(kNotificationConsentKey, kNotificationConsentGranted);
  launch();

  app->runInPage("location.href = '/signin';");
  ASSERT_TRUE(waitFor([this]() { return !deliveryEvents("register").empty(); }))
      << "the signed-in application did not register the device";
  const json registration = deliveryEvents("register").front().at("body");
  EXPECT_TRUE(registration.at("apnsToken").is_string());
  EXPECT_EQ(registration.at("apnsToken").get<std::string>().size(), 64u);

  // Halvo goes to the background, so the arriving notification is shown.
  screen.askToClose(window);
  ASSERT_TRUE(waitFor([this]() { return !screen.isShown(window); }));

  const std::string image = test::uncompressedPng(64, 48);
  const json payload = app->command({{"action", "newDelivery"},
                                     {"title", "Ada Lovelace"},
                                     {"body", "Lunch at noon?"},
                                     {"target", {{"kind", "message"}, {"id", "m-42"}}},
                                     {"image", {{"mimeType", "image/png"}, {"data", test::base64(image)}}}})
                           .at("payload");
  ASSERT_EQ(deliverToTheInbox(payload), std::nullopt);

  ASSERT_TRUE(waitFor([&desktop]() { return !desktop.notifyRecords().empty(); }));
  const std::vector<json> shown = desktop.notifyRecords();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["summary"], "Ada Lovelace");
  EXPECT_EQ(shown[0]["body"], "Lunch at noon?");
  EXPECT_EQ(shown[0]["hints"]["desktop-entry"], "com.vantrel.Halvo");
  EXPECT_EQ(shown[0]["hints"]["category"], "im.received");
  ASSERT_TRUE(shown[0]["hints"].contains("image-path"));
  EXPECT_TRUE(shown[0]["hints"]["image-path"].get<std::string>().starts_with("file:///"));
  EXPECT_EQ(deliveryEvents("preview").size(), 1u);
  EXPECT_TRUE(deliveryEvents("resolve").empty());

  desktop.invoke(shown[0]["id"].get<std::uint32_t>(), "default");
  ASSERT_TRUE(waitFor([this]() { return !opened().empty(); }));
  EXPECT_EQ(opened(), std::vector<json>{json({{"kind", "message"}, {"id", "m-42"}})});
  EXPECT_EQ(deliveryEvents("resolve").size(), 1u);
  // The click brought Halvo forward.
  EXPECT_TRUE(waitFor([this]() { return screen.isShown(window); }));
}

// A remote alert while the user reads the loaded page is not shown over it, as the notification
// layer asks the push coordinator while the application has the focus, and the coordinator
// answers "no presentation" while Halvo shows; the arrival still makes the call poller look at
// the page. With the window hidden, the same alert is shown.
TEST_F(ApplicationTest, ARemoteAlertIsNotShownOverTheLoadedPageButIsWhileTheWindowIsHidden) {
  app.emplace(json{{"pageCommands", true}});
  test::FakeNotificationServer desktop;
  KeyFileUserDefaults(userDefaultsFile(ProcessEnvironment(), "com.vantrel.Halvo"))
      .setString(kNotificationConsentKey, kNotificationConsentGranted);
  readErrors = true;
  launch();
  // The user works in Halvo's window from the start.
  ASSERT_TRUE(xdotoolOn(window, {}));
  ASSERT_TRUE(waitFor([this]() { return screen.active() == window; }));
  app->runInPage("location.href = '/signin';");
  ASSERT_TRUE(waitFor([this]() { return !deliveryEvents("register").empty(); }))
      << "the signed-in application did not register the device";
  ASSERT_EQ(screen.active(), window);

  test::StandInCalls calls(*app);
  const json payload{{"aps", {{"alert", {{"title", "Ada Lovelace"}, {"body", "Lunch at noon?"}}}, {"sound", "default"}}}};
  const std::size_t polled = calls.requests().size();
  ASSERT_EQ(deliverToTheInbox(payload), std::nullopt);
  ASSERT_TRUE(waitFor([this]() {
    return program->wroteError("Remote presentation callback: visible Halvo true, banner requested false.");
  })) << "the push coordinator was not asked how to present the alert";
  EXPECT_TRUE(waitFor([&calls, polled]() { return calls.requests().size() > polled; }))
      << "the call poller did not look at the page";

  screen.askToClose(window);
  ASSERT_TRUE(waitFor([this]() { return !screen.isShown(window); }));
  ASSERT_EQ(deliverToTheInbox(payload), std::nullopt);
  ASSERT_TRUE(waitFor([&desktop]() { return !desktop.notifyRecords().empty(); }));
  // Alerts are handled in the order they come: the first one was decided before the second.
  const std::vector<json> shown = desktop.notifyRecords();
  ASSERT_EQ(shown.size(), 1u) << "the alert was shown over the loaded page";
  EXPECT_EQ(shown[0]["summary"], "Ada Lovelace");
  EXPECT_EQ(shown[0]["hints"]["sound-name"], "message-new-instant");
}

// "Don't Allow" is not final: the settings' "Enable notifications" raises the help alert, whose
// "Open notification settings" asks again with the consent dialog, and "Allow" lets the next
// alert show without a restart.
TEST_F(ApplicationTest, AfterDontAllowTheHelpAlertAsksAgainAndAllowLetsAlertsShow) {
  test::FakeNotificationServer desktop;
  const std::optional<std::filesystem::path> defaultsFile = userDefaultsFile(ProcessEnvironment(), "com.vantrel.Halvo");
  {
    KeyFileUserDefaults defaults(defaultsFile);
    defaults.setString(kNotificationConsentKey, kNotificationConsentRefused);
    // The launch already explained the permission once: it raises no help alert of its own.
    defaults.setBoolean("halvo.notificationPermissionExplained.v1", true);
  }
  launch();

  Window settings = 0;
  ASSERT_NO_FATAL_FAILURE(allowAgainFromTheSettings(defaultsFile, settings));

  // Halvo goes to the background, so that the alert is not held back for the open page.
  screen.askToClose(settings);
  screen.askToClose(window);
  ASSERT_TRUE(waitFor([this, settings]() { return !screen.isShown(window) && !screen.isShown(settings); }));
  const json payload{{"aps", {{"alert", {{"title", "Ada Lovelace"}, {"body", "Lunch at noon?"}}}}}};
  ASSERT_EQ(deliverToTheInbox(payload), std::nullopt);
  ASSERT_TRUE(waitFor([&desktop]() { return !desktop.notifyRecords().empty(); })) << "the alert was not shown";
  EXPECT_EQ(desktop.notifyRecords()[0]["summary"], "Ada Lovelace");
}

// With the desktop's own switch for the application off, "Allow" in the consent dialog that the
// help alert's "Open notification settings" shows again is not enough for alerts to show: the
// desktop's notification settings start as well, as the button says.
TEST_F(ApplicationTest, AllowAgainWhileTheDesktopsSwitchIsOffOpensTheDesktopsSettings) {
  namespace fs = std::filesystem;
  const ProcessEnvironment environment;
  const fs::path home(*environment.get("HOME"));
  // The switch, in the file GSettings' keyfile backend keeps.
  const fs::path keyfile = fs::path(*environment.get("XDG_CONFIG_HOME")) / "glib-2.0" / "settings" / "keyfile";
  fs::create_directories(keyfile.parent_path());
  std::ofstream(keyfile) << "[org/gnome/desktop/notifications/application/com-vantrel-halvo]\nenable=false\n";
  // A stand-in for the desktop's settings program that records its arguments.
  const fs::path bin = home / "stand-in-bin";
  const fs::path started = home / "settings-started";
  fs::create_directories(bin);
  std::ofstream(bin / "gnome-control-center") << "#!/bin/sh\necho \"$*\" > " << started.string() << ".tmp && /bin/mv "
                                              << started.string() << ".tmp " << started.string() << "\n";
  fs::permissions(bin / "gnome-control-center", fs::perms::owner_all);

  const std::optional<fs::path> defaultsFile = userDefaultsFile(environment, "com.vantrel.Halvo");
  {
    KeyFileUserDefaults defaults(defaultsFile);
    defaults.setString(kNotificationConsentKey, kNotificationConsentRefused);
    // The launch already explained the permission once: it raises no help alert of its own.
    defaults.setBoolean("halvo.notificationPermissionExplained.v1", true);
  }
  launch({{"GSETTINGS_BACKEND", "keyfile"}, {"PATH", bin.string() + ":" + *environment.get("PATH")}});

  Window settings = 0;
  ASSERT_NO_FATAL_FAILURE(allowAgainFromTheSettings(defaultsFile, settings));

  ASSERT_TRUE(waitFor([&started]() { return fs::exists(started); })) << "the desktop's settings did not start";
  std::ifstream record(started);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(record), std::istreambuf_iterator<char>()), "notifications\n");
}

// The user brings the hidden window back and switches to it, which starts a link refresh, and
// quits at once. The server holds the link's answer for a second and the leave's for longer than
// the program waits for it, so the link finishes while the program waits for its leave before it
// ends. The leave is the last presence the server hears: nothing reports the user active again,
// under the ended client identifier or under a new one that no leave would ever end.
TEST_F(ApplicationTest, AfterTheLeaveAtQuitNoPresenceReportReachesTheServer) {
  app.emplace(json{{"pageCommands", true}, {"linkAnswerDelayMs", 1000}, {"leaveAnswerDelayMs", 2500}});
  // Notifications were allowed on an earlier launch: no consent prompt holds the focus.
  KeyFileUserDefaults(userDefaultsFile(ProcessEnvironment(), "com.vantrel.Halvo"))
      .setString(kNotificationConsentKey, kNotificationConsentGranted);
  launch();
  app->runInPage("location.href = '/signin';");
  ASSERT_TRUE(waitFor([this]() { return !test::presenceReports(*app).empty(); }))
      << "the signed-in application reported no presence";
  const auto links = [this]() {
    std::size_t count = 0;
    const json answer = app->command({{"action", "sessionEvents"}});
    for (const json& event : answer.at("events")) {
      if (event.at("event") == "link") ++count;
    }
    return count;
  };
  screen.askToClose(window);
  ASSERT_TRUE(waitFor([this]() { return !screen.isShown(window); }));
  const std::size_t linksBefore = links();

  launchAgain({});
  ASSERT_TRUE(waitFor([this]() { return screen.isShown(window); }));
  // The window manager maps the window again without moving the focus to it: the user clicks it.
  ASSERT_TRUE(xdotoolOn(window, {}));
  ASSERT_TRUE(waitFor([&links, linksBefore]() { return links() > linksBefore; }))
      << "switching to the window started no link";
  ASSERT_TRUE(pressKeys(window, "ctrl+q"));
  ASSERT_EQ(program->waitForExit(), 0);

  const std::vector<test::StandInPresenceReport> reports = test::presenceReports(*app);
  std::optional<std::size_t> leave;
  for (std::size_t i = 0; i < reports.size() && !leave; ++i) {
    if (reports[i].body.value("leave", false)) leave = i;
  }
  ASSERT_TRUE(leave.has_value()) << "no leave at quit";
  for (std::size_t i = *leave + 1; i < reports.size(); ++i) {
    EXPECT_TRUE(reports[i].body.value("leave", false)) << "a report after the leave: " << reports[i].body.dump();
  }
  // Every stretch of presence the server heard of was ended.
  for (const test::StandInPresenceReport& report : reports) {
    const json client = report.body.value("clientId", json());
    bool ended = false;
    for (const test::StandInPresenceReport& other : reports) {
      ended = ended || (other.body.value("leave", false) && other.body.value("clientId", json()) == client);
    }
    EXPECT_TRUE(ended) << "no leave for client " << client.dump();
  }
}

// The notification-service runs of process `parent` that are still going.
std::vector<pid_t> serviceRunsOf(pid_t parent) {
  std::vector<pid_t> runs;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, the rest does not.
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    // The kernel keeps the first 15 bytes of the program's name.
    if (ppid == parent && state != 'Z' && stat.substr(open + 1, close - open - 1) == "HalvoNotificati") {
      runs.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return runs;
}

// A push that arrived just before the user signed out on the page is not shown afterwards, though
// the notification service was still waiting for its message preview when the sign-out cleared
// the notifications: the previous account's message never reaches the desktop. A push after the
// sign-out is shown.
TEST_F(ApplicationTest, ASignOutWithdrawsAPushWhosePreviewWasStillOnItsWay) {
  app.emplace(json{{"pageCommands", true}});
  test::FakeNotificationServer desktop;
  KeyFileUserDefaults(userDefaultsFile(ProcessEnvironment(), "com.vantrel.Halvo"))
      .setString(kNotificationConsentKey, kNotificationConsentGranted);
  // The stand-in plays the auth origin as well, whose sign-out page the page's link goes to.
  launch({{"HALVO_AUTH_ORIGIN", app->server.origin()}});
  app->runInPage("location.href = '/signin';");
  ASSERT_TRUE(waitFor([this]() { return !deliveryEvents("register").empty(); }))
      << "the signed-in application did not register the device";

  const json payload = app->command({{"action", "newDelivery"},
                                     {"title", "Ada Lovelace"},
                                     {"body", "Lunch at noon?"},
                                     {"target", {{"kind", "message"}, {"id", "m-42"}}},
                                     {"holdPreview", "preview"}})
                           .at("payload");
  ASSERT_EQ(deliverToTheInbox(payload), std::nullopt);
  ASSERT_TRUE(waitFor([this]() { return !deliveryEvents("preview").empty(); }))
      << "the notification service did not ask for the preview";
  ASSERT_EQ(serviceRunsOf(program->pid()).size(), 1u);

  // The user follows the page's "Sign out" link while the service waits for the preview.
  app->runInPage("document.querySelector('a[href=\"/logout\"]').click();");
  std::vector<std::string> sessionEvents;
  ASSERT_TRUE(waitFor([this, &sessionEvents]() {
    sessionEvents.clear();
    const json answer = app->command({{"action", "sessionEvents"}});
    for (const json& event : answer.at("events")) sessionEvents.push_back(event.at("event"));
    return !sessionEvents.empty() && sessionEvents.back() == "signOut";
  })) << "the page did not sign out";
  // The page reached the sign-out page only once the native sign-out had revoked the installation.
  EXPECT_EQ(sessionEvents, (std::vector<std::string>{"link", "revoke", "signOut"}));
  // Halvo goes to the background, where an arriving notification is shown.
  screen.askToClose(window);
  ASSERT_TRUE(waitFor([this]() { return !screen.isShown(window); }));

  // The service gets the preview and ends once the application has taken what it delivered.
  app->server.release("preview");
  ASSERT_TRUE(waitFor([this]() { return serviceRunsOf(program->pid()).empty(); }))
      << "the notification service did not end";

  // A push after the sign-out goes the same way to the desktop, so anything the earlier one led
  // to would have been shown before it.
  ASSERT_EQ(deliverToTheInbox(json{{"aps", {{"alert", {{"title", "Halvo"}, {"body", "After"}}}}}}), std::nullopt);
  const auto shownAfter = [&desktop]() {
    for (const json& record : desktop.notifyRecords()) {
      if (record["body"] == "After") return true;
    }
    return false;
  };
  ASSERT_TRUE(waitFor(shownAfter)) << "the push after the sign-out was not shown";
  const std::vector<json> shown = desktop.notifyRecords();
  ASSERT_EQ(shown.size(), 1u) << "the push from before the sign-out was shown: " << shown[0].dump();
  EXPECT_EQ(deliveryEvents("preview").size(), 1u);
}

// Destroys `window` from the test's own X connection, as another X client (a tool that closes
// windows) does, and waits until the server has done it.
void destroyFromAnotherClient(Window window) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XDestroyWindow(display, window);
  XSync(display, False);
  XCloseDisplay(display);
}

// A window of another X client, a terminal say, where the user runs the tool that destroys one of
// the program's windows: it has the focus and the pointer then.
class OtherClientWindow {
 public:
  OtherClientWindow() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 150, 0, 0, 0);
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  ~OtherClientWindow() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  OtherClientWindow(const OtherClientWindow&) = delete;
  OtherClientWindow& operator=(const OtherClientWindow&) = delete;

  // Waits until the window manager shows it, then gives it the focus and the pointer.
  bool takeFocusAndPointer(Screen& screen) {
    if (window_ == 0 || !waitFor([this, &screen]() { return screen.isShown(window_); })) return false;
    const std::string id = std::to_string(window_);
    return xdotoolOn(window_, {"mousemove", "--sync", "--window", id.c_str(), "20", "20"}) &&
           waitFor([this, &screen]() { return screen.active() == window_; });
  }

 private:
  Display* display_;
  Window window_ = 0;
};

// How many colours the screen shows within `area`: one where a window has nothing drawn in it,
// many where it shows text.
std::size_t coloursWithin(Screen::Area area, const Screen::Area& whole) {
  area.width = std::min(area.x + area.width, whole.width) - std::max(area.x, 0);
  area.height = std::min(area.y + area.height, whole.height) - std::max(area.y, 0);
  area.x = std::max(area.x, 0);
  area.y = std::max(area.y, 0);
  if (area.width <= 0 || area.height <= 0) return 0;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  XImage* image = XGetImage(display, DefaultRootWindow(display), area.x, area.y, static_cast<unsigned>(area.width),
                            static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
  std::set<unsigned long> colours;
  if (image != nullptr) {
    for (int y = 0; y < area.height; ++y) {
      for (int x = 0; x < area.width; ++x) colours.insert(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return colours.size();
}

// Another X client destroys the open settings window, and GTK the window's widgets with it: the
// next Ctrl+comma shows the settings window again, with its form drawn, no widget that is gone is
// used on the way (GTK would say so in a critical of its own or an invalid cast), and a termination
// signal still ends the program as it should. (GDK and GObject may complain while GTK destroys a
// window whose X window is already gone and whose spinner still spins: that is GTK's own doing.)
TEST_F(ApplicationTest, ASettingsWindowDestroyedByAnotherClientShowsAgainAndTheProgramStillEnds) {
  readErrors = true;
  launch();
  ASSERT_TRUE(pressKeys(window, "ctrl+comma"));
  const Window first = waitForSettings();
  ASSERT_NE(first, 0U) << "the settings window did not show";

  OtherClientWindow terminal;
  ASSERT_TRUE(terminal.takeFocusAndPointer(screen));
  destroyFromAnotherClient(first);
  ASSERT_TRUE(waitFor([this]() { return screen.findAnyType(program->pid(), "Vantrel Halvo Settings") == 0; }));
  ASSERT_TRUE(pressKeys(window, "ctrl+comma"));
  const Window again = waitForSettings();
  ASSERT_NE(again, 0U) << "the settings window did not show again";
  EXPECT_TRUE(waitFor([this, again]() { return coloursWithin(screen.area(again), screen.screenArea()) >= 16; }))
      << "the settings window shows no form";
  EXPECT_FALSE(program->wroteError("Gtk-CRITICAL"));
  EXPECT_FALSE(program->wroteError("invalid cast"));

  program->signal(SIGTERM);
  EXPECT_EQ(program->waitForExit(), 0);
}

// Another X client destroys the main window: the application quits as Quit does, the presence
// leave going out before the program ends.
TEST_F(ApplicationTest, AMainWindowDestroyedByAnotherClientQuitsWithThePresenceLeave) {
  app.emplace(json{{"pageCommands", true}});
  launch();
  app->runInPage("location.href = '/signin';");
  std::vector<test::StandInPresenceReport> reports;
  ASSERT_TRUE(waitFor([this, &reports]() {
    reports = test::presenceReports(*app);
    return !reports.empty();
  })) << "the signed-in application reported no presence";
  const json clientId = reports.front().body.at("clientId");

  OtherClientWindow terminal;
  ASSERT_TRUE(terminal.takeFocusAndPointer(screen));
  destroyFromAnotherClient(window);
  ASSERT_EQ(program->waitForExit(), 0);
  reports = test::presenceReports(*app);
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.back().body.value("leave", false)) << reports.back().body.dump();
  EXPECT_EQ(reports.back().body.value("clientId", json()), clientId);
}

}  // namespace
}  // namespace halvo
