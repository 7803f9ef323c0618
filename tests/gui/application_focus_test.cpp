#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/calls/floating_panel_gtk.h"
#include "app/shell/application_focus.h"
#include "app/shell/application_focus_gtk.h"
#include "platform/linux/glib_executor.h"
#include "support/deadlines.h"
#include "support/run_on_loop.h"
#include "support/web_view_window_gtk.h"

// Xlib's macros clash with GoogleTest's names: it comes last.
#include "support/x11_window_gtk.h"

// The application's activation as the running program judges it, with real focus changes of the
// window manager: focus that moves from another program straight to one of this process's
// windows that GTK does not count as the application's (a floating call window, a dialog) is an
// activation all the same.

namespace halvo {
namespace {

// Activates `window` through the window manager, as the user's click or the task switcher would.
void activate(::Window window) {
  const std::string id = std::to_string(window);
  const char* argv[] = {"xdotool", "windowactivate", "--sync", id.c_str(), nullptr};
  gint status = 0;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                nullptr, nullptr, &status, nullptr);
  ASSERT_TRUE(ran && g_spawn_check_wait_status(status, nullptr)) << "xdotool is needed here";
}

// A window of another program: its own connection to the X server, unknown to GTK.
class ForeignWindow {
 public:
  ForeignWindow() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 300, 200, 0, 0, 0);
    XStoreName(display_, window_, "Another program");
    XMapWindow(display_, window_);
    XFlush(display_);
  }
  ~ForeignWindow() {
    if (display_ == nullptr) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  ForeignWindow(const ForeignWindow&) = delete;
  ForeignWindow& operator=(const ForeignWindow&) = delete;

  ::Window id() const { return window_; }

 private:
  Display* display_;
  ::Window window_ = 0;
};

class ApplicationFocusOnScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::gtkAvailable()) GTEST_SKIP() << "needs a display: run it through tests/harness/test-session.sh --display";
    focus = std::make_unique<ApplicationFocus>(executor, &applicationIsActive, [this]() { ++activations; });
    changes = std::make_unique<WindowFocusChanges>([this]() { focus->focusChanged(); });
  }

  void TearDown() override {
    for (GtkWidget* window : windows) gtk_widget_destroy(window);
    changes.reset();
    focus.reset();
    test::drain(executor.context());
  }

  bool waitFor(const std::function<bool()>& condition) {
    return test::iterateUntilObserved(executor.context(), condition, test::kHangLimit);
  }

  // Shows `window` and waits until the window manager manages it.
  GtkWidget* shown(GtkWidget* window) {
    windows.push_back(window);
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
    gtk_widget_show_all(window);
    EXPECT_TRUE(waitFor([window] {
      return gtk_widget_get_mapped(window) &&
             test::property(test::xidOf(window), "_NET_FRAME_EXTENTS", XA_CARDINAL).has_value();
    }));
    return window;
  }

  // Gives the focus to another program and waits until the application has seen it go.
  void focusElsewhere(const ForeignWindow& other) {
    activate(other.id());
    ASSERT_TRUE(waitFor([&other] { return test::activeWindow() == std::optional<::Window>(other.id()); }));
    ASSERT_TRUE(waitFor([this] { return !applicationIsActive() && !focus->isActive(); }));
  }

  GlibExecutor executor;
  int activations = 0;
  std::unique_ptr<ApplicationFocus> focus;
  std::unique_ptr<WindowFocusChanges> changes;
  std::vector<GtkWidget*> windows;
};

TEST_F(ApplicationFocusOnScreen, FocusMovingFromAnotherProgramToAPanelOrADialogIsAnActivation) {
  ForeignWindow other;
  ASSERT_NE(other.id(), 0u);
  ASSERT_TRUE(waitFor([&other] {
    return test::property(other.id(), "_NET_FRAME_EXTENTS", XA_CARDINAL).has_value();
  }));

  GtkWidget* call = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(call), "Call with Ada");
  makeFloatingPanel(GTK_WINDOW(call));
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", "Allow Halvo to show notifications?");
  const struct {
    const char* name;
    GtkWidget* window;
  } cases[] = {{"a floating call window", shown(call)}, {"a dialog", shown(dialog)}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    focusElsewhere(other);
    const int before = activations;
    activate(test::xidOf(c.window));
    ASSERT_TRUE(waitFor([&c] { return gtk_window_is_active(GTK_WINDOW(c.window)) != FALSE; }));
    EXPECT_TRUE(waitFor([this, before] { return activations == before + 1; }))
        << "focus on " << c.name << " was not seen as the application's";
    EXPECT_TRUE(focus->isActive());
  }
}

}  // namespace
}  // namespace halvo
