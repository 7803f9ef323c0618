#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>

#include "app/halvo_main_window.h"
#include "app/halvo_main_window_gtk.h"
#include "support/web_view_window_gtk.h"

// Xlib's macros (None, Bool, Status) clash with GoogleTest's names: it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

// The main window on a real X server with a window manager (tests/harness/test-session.sh
// --display). Closing is asked for the way a window manager asks: a WM_DELETE_WINDOW message.

namespace halvo {
namespace {

using test::waitUntil;

bool applicationHolds(GtkApplication* application, GtkWindow* window) {
  GList* windows = gtk_application_get_windows(application);
  return g_list_find(windows, window) != nullptr;
}

// What a window manager sends when the user clicks the close button.
void askToClose(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  Display* display = GDK_WINDOW_XDISPLAY(surface);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(surface);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, GDK_WINDOW_XID(surface), False, NoEventMask, &event);
  XFlush(display);
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::gtkAvailable()) GTEST_SKIP() << "needs a display: run it through tests/harness/test-session.sh --display";
    application = test::registeredApplication("com.vantrel.Halvo.GuiTests");
    controller = std::make_shared<HalvoMainWindow>();
    window = HalvoMainWindowGtk::create(application, controller);
  }

  // Shows the window and waits until the window manager has mapped it.
  void showAndWait() {
    gtk_window_present(window->window());
    ASSERT_TRUE(waitUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->window())); }));
  }

  GtkApplication* application = nullptr;
  std::shared_ptr<HalvoMainWindow> controller;
  std::shared_ptr<HalvoMainWindowGtk> window;
};

TEST_F(MainWindowTest, IsTitledAndHasItsMinimumSizeAsAGeometryHint) {
  EXPECT_EQ(controller->window(), window);
  EXPECT_TRUE(GTK_IS_APPLICATION_WINDOW(window->window()));
  EXPECT_STREQ(gtk_window_get_title(window->window()), "Vantrel Halvo");
  showAndWait();

  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window->window()));
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(GDK_WINDOW_XDISPLAY(surface), GDK_WINDOW_XID(surface), &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 760);
  EXPECT_EQ(hints.min_height, 540);

  // Asking for less gives the minimum.
  gtk_window_resize(window->window(), 200, 100);
  ASSERT_TRUE(waitUntil([&] {
    int width = 0;
    int height = 0;
    gtk_window_get_size(window->window(), &width, &height);
    return width >= 760 && height >= 540;
  }));
}

TEST_F(MainWindowTest, ClosingHidesTheWindowAndKeepsItWhileTheApplicationRuns) {
  showAndWait();
  askToClose(window->window());
  ASSERT_TRUE(waitUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(window->window())); }));

  // Hidden, not destroyed: still the application's window, so the application keeps running, and
  // the controller still holds it.
  ASSERT_NE(window->window(), nullptr);
  EXPECT_TRUE(applicationHolds(application, window->window()));
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(controller->isFrontmost());

  // It comes back as it was.
  showAndWait();
  EXPECT_TRUE(window->isVisible());
}

TEST_F(MainWindowTest, ClosingWhileQuittingClosesTheWindowForReal) {
  showAndWait();
  GtkWindow* shown = window->window();
  controller->setTerminating();
  askToClose(shown);
  ASSERT_TRUE(waitUntil([&] { return window->window() == nullptr; }));
  EXPECT_EQ(gtk_application_get_windows(application), nullptr);
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(controller->isFrontmost());
}

TEST_F(MainWindowTest, FrontmostFollowsFocusIconifyingAndHiding) {
  showAndWait();
  ASSERT_TRUE(waitUntil([&] { return window->isActive(); })) << "the window manager did not focus the window";
  EXPECT_TRUE(controller->isFrontmost());

  gtk_window_iconify(window->window());
  ASSERT_TRUE(waitUntil([&] { return window->isIconified(); }));
  EXPECT_FALSE(controller->isFrontmost());

  gtk_window_deiconify(window->window());
  gtk_window_present(window->window());
  ASSERT_TRUE(waitUntil([&] { return !window->isIconified() && window->isActive(); }));
  EXPECT_TRUE(controller->isFrontmost());

  window->hide();
  ASSERT_TRUE(waitUntil([&] { return !window->isVisible(); }));
  EXPECT_FALSE(controller->isFrontmost());
}

}  // namespace
}  // namespace halvo
