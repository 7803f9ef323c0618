// The application itself in a Wayland session: the test session's headless mutter
// (tests/harness/test-session.sh --tls --display --wayland) beside the session's Xvfb and openbox,
// which play the X server a Wayland desktop offers its X clients. The application is started with
// or without that X server, against the stand-in web application, and observed through what the
// stand-in page records, what the X server shows and what the application logs.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/session_display_activity.h"
#include "support/deadlines.h"
#include "support/run_on_loop.h"
#include "support/stand_in_web_app.h"

// Xlib's macros (None, Bool, Status) clash with GoogleTest's names: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace halvo::test {
namespace {

using nlohmann::json;

const std::string kProgram = std::string(HALVO_APP_BUNDLE_DIR) + "/bin/Vantrel_Halvo";

// Waits on the default context until `done` holds; what it reads lives in other processes, so it
// is asked again every little while as well as after every event.
bool waitFor(const std::function<bool()>& done) {
  return iterateUntilObserved(g_main_context_default(), done, kHangLimit, std::chrono::milliseconds(25));
}

// One run of the application with the session's environment changed by `set` and `unset`; its
// standard error goes to a file the test reads.
class Application {
 public:
  Application(const std::vector<std::pair<std::string, std::string>>& set, const std::vector<std::string>& unset) {
    gchar* folder = g_dir_make_tmp("halvo-wayland-XXXXXX", nullptr);
    if (folder != nullptr) {
      errors_ = std::string(folder) + "/stderr.log";
      g_free(folder);
    }
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    for (const auto& [name, value] : set) g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    for (const auto& name : unset) g_subprocess_launcher_unsetenv(launcher, name.c_str());
    if (!errors_.empty()) g_subprocess_launcher_set_stderr_file_path(launcher, errors_.c_str());
    GError* error = nullptr;
    process_ = g_subprocess_launcher_spawn(launcher, &error, kProgram.c_str(), nullptr);
    g_object_unref(launcher);
    if (process_ == nullptr) {
      ADD_FAILURE() << "cannot start " << kProgram << ": " << (error != nullptr ? error->message : "");
      g_clear_error(&error);
      return;
    }
    g_subprocess_wait_async(process_, nullptr, &Application::onExit, state_.get());
  }
  ~Application() {
    if (process_ != nullptr && !state_->exited) {
      g_subprocess_send_signal(process_, SIGTERM);
      if (!iterateUntil(g_main_context_default(), [this] { return state_->exited; })) g_subprocess_force_exit(process_);
      iterateUntil(g_main_context_default(), [this] { return state_->exited; });
    }
    if (process_ != nullptr) g_object_unref(process_);
  }
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  bool started() const { return process_ != nullptr; }
  bool exited() const { return state_->exited; }
  unsigned long pid() const { return std::stoul(g_subprocess_get_identifier(process_)); }

  // What the application wrote to its standard error so far.
  std::string errors() const {
    std::ifstream file(errors_);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

 private:
  struct State {
    bool exited = false;
  };
  static void onExit(GObject*, GAsyncResult*, gpointer data) { static_cast<State*>(data)->exited = true; }

  GSubprocess* process_ = nullptr;
  std::string errors_;
  // Outlives the process object's wait, which may answer after the test let go of it.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The top-level windows the window manager of the X display manages for process `pid`.
std::vector<Window> managedWindowsOf(Display* display, unsigned long pid) {
  auto property = [display](Window window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + count);
    }
    if (data != nullptr) XFree(data);
    return values;
  };
  std::vector<Window> found;
  for (const unsigned long window : property(DefaultRootWindow(display), "_NET_CLIENT_LIST")) {
    if (property(window, "_NET_WM_PID") == std::vector<unsigned long>{pid}) found.push_back(window);
  }
  return found;
}

class ApplicationOnWaylandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_getenv("WAYLAND_DISPLAY") == nullptr || display == nullptr) {
      GTEST_SKIP() << "needs a compositor and an X display: run it through "
                      "tests/harness/test-session.sh --tls --display --wayland";
    }
  }
  void TearDown() override {
    application.reset();
    if (display != nullptr) XCloseDisplay(display);
  }

  // Starts the application on the stand-in and waits until its page is shown: the page says its
  // document is visible, which the web view tells it only while its window is mapped.
  void launch(std::vector<std::pair<std::string, std::string>> set, const std::vector<std::string>& unset) {
    set.emplace_back("HALVO_ORIGIN", app.server.origin());
    application = std::make_unique<Application>(set, unset);
    ASSERT_TRUE(application->started());
    app.runInPage(
        "(function shown() {"
        "  if (document.visibilityState === 'visible') window.__standIn.record('shown', []);"
        "  else document.addEventListener('visibilitychange', shown, { once: true });"
        "})();");
    ASSERT_TRUE(waitFor([this] { return !app.callsNamed("shown").empty() || application->exited(); }))
        << "the page was not shown";
    ASSERT_FALSE(application->exited()) << application->errors();
  }

  // Whether the application said, once, that its idle time comes from the compositor.
  void expectTheCompositorsIdleTime() {
    const std::string said(SessionDisplayActivity::logSentence(SessionDisplayActivity::IdleSource::compositorIdleMonitor));
    ASSERT_TRUE(waitFor([&] { return application->errors().find(said) != std::string::npos; })) << application->errors();
    const std::string errors = application->errors();
    EXPECT_EQ(errors.find(said), errors.rfind(said)) << "said more than once";
  }

  Display* display = XOpenDisplay(nullptr);
  StandInWebApp app{json{{"pageCommands", true}}};
  std::unique_ptr<Application> application;
};

TEST_F(ApplicationOnWaylandTest, WithoutAnXServerItRunsOnTheCompositorAndReadsItsIdleTime) {
  launch({}, {"DISPLAY", "XAUTHORITY"});
  expectTheCompositorsIdleTime();
}

TEST_F(ApplicationOnWaylandTest, WithAnXServerAsWellItsWindowsAreX11WindowsAndIdleTimeStillComesFromTheCompositor) {
  launch({}, {});
  ASSERT_TRUE(waitFor([this] { return !managedWindowsOf(display, application->pid()).empty(); }))
      << "no window of the application on the X display";
  expectTheCompositorsIdleTime();
}

TEST_F(ApplicationOnWaylandTest, ABackendTheUserNamesInGdkBackendWins) {
  launch({{"GDK_BACKEND", "wayland"}}, {});
  // The page shows, so the main window has been made and mapped, and not on the X display.
  EXPECT_TRUE(managedWindowsOf(display, application->pid()).empty());
}

}  // namespace
}  // namespace halvo::test
