#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/calls/halvo_incoming_call_panel.h"
#include "app/calls/halvo_incoming_call_panel_gtk.h"
#include "base/suspend.h"
#include "platform/linux/glib_executor.h"
#include "support/deadlines.h"
#include "support/incoming_call_panel_probe_gtk.h"
#include "support/log_capture.h"
#include "support/run_on_loop.h"

// Last: Xlib defines macros (None, Status, Bool) that clash with names in the headers above.
#include "support/x11_window_gtk.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using test::Colour;
using test::drawnPixel;
using test::findNamed;
using test::labelText;
using test::panelWindow;

// Only stops a test that hangs; every wait below ends on an event long before.
constexpr auto kDeadline = test::kHangLimit;

using test::activeWindow;
using test::atom;
using test::closeFromTitleBar;
using test::hasState;
using test::isOnAllDesktops;
using test::property;
using test::xDisplay;
using test::xidOf;

// ---- Real input ------------------------------------------------------------------------------

// Runs xdotool, which sends real input through the X server's test extension.
void xdotool(std::vector<std::string> arguments) {
  std::vector<const char*> argv{"xdotool"};
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  gint status = 0;
  const gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                    nullptr, nullptr, nullptr, &status, nullptr);
  ASSERT_TRUE(ran && g_spawn_check_wait_status(status, nullptr)) << "xdotool is needed here";
}

// Clicks the middle of `widget` with the real pointer.
void click(GtkWidget* widget) {
  GtkAllocation allocation{};
  gtk_widget_get_allocation(widget, &allocation);
  gint x = 0;
  gint y = 0;
  gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), allocation.width / 2,
                                   allocation.height / 2, &x, &y);
  gint originX = 0;
  gint originY = 0;
  gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(widget)), &originX, &originY);
  xdotool({"mousemove", "--sync", std::to_string(originX + x), std::to_string(originY + y), "click", "1"});
}

// ---- The fixture -----------------------------------------------------------------------------

class IncomingCallPanelOnScreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the test session has no display"; }

  void TearDown() override {
    panel.reset();
    if (editor != nullptr) gtk_widget_destroy(editor);
    test::drain(executor.context());
  }

  HalvoIncomingCall aCall(std::string name = "Ada Byron") const {
    const double now = executor.clock().nowMilliseconds();
    return HalvoIncomingCall{"room-1", "channel-1", std::move(name), now - 1'000, now + 59'000, std::nullopt};
  }

  bool waitFor(const std::function<bool()>& condition) {
    return test::iterateUntil(executor.context(), condition, kDeadline);
  }

  // An ordinary window of this program holding the keyboard focus, with the user typing into it
  // just before the call comes: the moment a window that takes focus on map would take it.
  void focusEditor() {
    editor = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(editor), "Editor");
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(editor), entry);
    gtk_window_set_default_size(GTK_WINDOW(editor), 400, 300);
    gtk_widget_show_all(editor);
    gtk_window_present_with_time(GTK_WINDOW(editor), gdk_x11_get_server_time(gtk_widget_get_window(editor)));
    ASSERT_TRUE(waitFor([this] { return gtk_window_is_active(GTK_WINDOW(editor)) && activeWindow() == xidOf(editor); }));
    xdotool({"type", "--delay", "0", "hi"});
    ASSERT_TRUE(waitFor([entry] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "hi"; }));
  }

  // Shows `call` and waits until the window manager has framed the panel (it alone writes the
  // frame extents) and set its state.
  GtkWidget* showAndWaitForManager(const HalvoIncomingCall& call) {
    panel->show(call);
    GtkWidget* window = panelWindow();
    EXPECT_NE(window, nullptr);
    if (window == nullptr) return nullptr;
    EXPECT_TRUE(waitFor([window] {
      return gtk_widget_get_mapped(window) && property(xidOf(window), "_NET_FRAME_EXTENTS", XA_CARDINAL) &&
             isOnAllDesktops(xidOf(window)) && hasState(xidOf(window), "_NET_WM_STATE_ABOVE");
    }));
    return window;
  }

  GlibExecutor executor;
  std::shared_ptr<GtkIncomingCallPanelHost> host = std::make_shared<GtkIncomingCallPanelHost>();
  std::shared_ptr<HalvoIncomingCallPanel> panel = HalvoIncomingCallPanel::make(executor, host);
  GtkWidget* editor = nullptr;
};

// ---- Tests -----------------------------------------------------------------------------------

TEST_F(IncomingCallPanelOnScreen, FloatsAboveEveryWindowOnAllDesktopsOutOfTaskbarAndPagerWithoutTakingFocus) {
  focusEditor();
  GtkWidget* window = showAndWaitForManager(aCall());
  ASSERT_NE(window, nullptr);
  const ::Window xid = xidOf(window);

  EXPECT_TRUE(hasState(xid, "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(isOnAllDesktops(xid));
  EXPECT_TRUE(hasState(xid, "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(hasState(xid, "_NET_WM_STATE_SKIP_PAGER"));
  const auto type = property(xid, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  ASSERT_TRUE(type);
  EXPECT_EQ(type->front(), atom("_NET_WM_WINDOW_TYPE_UTILITY"));

  // It tells the window manager not to give it the focus, on map or ever.
  XWMHints* hints = XGetWMHints(xDisplay(), xid);
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE((hints->flags & InputHint) != 0 && hints->input == False);
  XFree(hints);
  const auto userTime = property(xid, "_NET_WM_USER_TIME", XA_CARDINAL);
  ASSERT_TRUE(userTime);
  EXPECT_EQ(userTime->front(), 0UL);

  // The focus stayed where the user had it.
  XSync(xDisplay(), False);
  test::drain(executor.context());
  EXPECT_EQ(activeWindow(), xidOf(editor));
  EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(editor)));
  EXPECT_FALSE(gtk_window_is_active(GTK_WINDOW(window)));
  // The application was active, so no attention was asked for.
  EXPECT_FALSE(panel->hasAttentionRequest());

  // Its frame's top-left corner: 370 pixels left of the right edge of the screen's work area and
  // 20 below its top.
  GdkRectangle workArea{};
  gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default()), &workArea);
  GdkRectangle frame{};
  EXPECT_TRUE(waitFor([&] {
    gdk_window_get_frame_extents(gtk_widget_get_window(window), &frame);
    return frame.x == workArea.x + workArea.width - 370 && frame.y == workArea.y + 20;
  })) << "frame at " << frame.x << "," << frame.y;
}

TEST_F(IncomingCallPanelOnScreen, AsksForAttentionWhenTheApplicationIsInactive) {
  GtkWidget* window = showAndWaitForManager(aCall());
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(panel->hasAttentionRequest());
  EXPECT_TRUE(gtk_window_get_urgency_hint(GTK_WINDOW(window)));
  panel->hide();
  EXPECT_EQ(panelWindow(), nullptr);
}

TEST_F(IncomingCallPanelOnScreen, ItsTitleBarCloseButtonDismissesTheCallButDoesNotCloseIt) {
  std::vector<HalvoIncomingCall> dismissed;
  panel->onDismiss = [&dismissed](const HalvoIncomingCall& call) { dismissed.push_back(call); };
  const HalvoIncomingCall call = aCall();
  GtkWidget* window = showAndWaitForManager(call);
  ASSERT_NE(window, nullptr);

  closeFromTitleBar(xidOf(window));
  ASSERT_TRUE(waitFor([&dismissed] { return !dismissed.empty(); }));
  EXPECT_EQ(dismissed, (std::vector<HalvoIncomingCall>{call}));
  XSync(xDisplay(), False);
  test::drain(executor.context());
  EXPECT_EQ(panelWindow(), window);
  EXPECT_TRUE(gtk_widget_get_mapped(window));

  // It goes when the dismissal hides it.
  panel->hide();
  EXPECT_EQ(panelWindow(), nullptr);
}

TEST_F(IncomingCallPanelOnScreen, ClicksOnItsButtonsReachTheClosuresAndLeaveTheFocusAlone) {
  focusEditor();
  std::vector<std::string> decisions;
  panel->onOpen = [&decisions](const HalvoIncomingCall& call) { decisions.push_back("open " + call.roomId); };
  // As the poller does: a dismissal hides the panel from inside the click.
  panel->onDismiss = [&decisions, this](const HalvoIncomingCall& call) {
    decisions.push_back("dismiss " + call.roomId);
    panel->hide();
  };
  GtkWidget* window = showAndWaitForManager(aCall());
  ASSERT_NE(window, nullptr);

  click(findNamed(window, "open-call"));
  ASSERT_TRUE(waitFor([&decisions] { return decisions.size() == 1; }));
  EXPECT_EQ(decisions[0], "open room-1");
  EXPECT_EQ(activeWindow(), xidOf(editor));

  click(findNamed(window, "dismiss"));
  ASSERT_TRUE(waitFor([&decisions] { return decisions.size() == 2; }));
  EXPECT_EQ(decisions[1], "dismiss room-1");
  EXPECT_EQ(panelWindow(), nullptr);
  EXPECT_EQ(activeWindow(), xidOf(editor));
}

TEST_F(IncomingCallPanelOnScreen, ShowsThePagesTextsLiterallyAndItsOwnTextsAsWritten) {
  const std::string name = "<b>x</b> &amp;";
  GtkWidget* window = showAndWaitForManager(aCall(name));
  ASSERT_NE(window, nullptr);

  GtkWidget* callerName = findNamed(window, "caller-name");
  ASSERT_NE(callerName, nullptr);
  EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(callerName)));
  EXPECT_EQ(labelText(callerName), name);
  // What is laid out on screen, not only what was handed over.
  EXPECT_EQ(std::string(pango_layout_get_text(gtk_label_get_layout(GTK_LABEL(callerName)))), name);
  EXPECT_EQ(labelText(findNamed(window, "initials")), "<&");

  EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(window))), "Incoming Vantrel Halvo call");
  EXPECT_EQ(labelText(findNamed(window, "subtitle")), "Incoming Halvo call");
  EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(findNamed(window, "dismiss")))), "Dismiss");
  EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(findNamed(window, "open-call")))), "Open call");
  EXPECT_EQ(labelText(findNamed(window, "device-hint")), "Choose your microphone and camera before joining.");
}

Task<std::optional<Picture>> redPicture(HalvoIncomingCall) {
  Picture picture{4, 4, {}};
  for (int i = 0; i < 16; ++i) picture.rgba.insert(picture.rgba.end(), {0xFF, 0x00, 0x00, 0xFF});
  co_return picture;
}

TEST_F(IncomingCallPanelOnScreen, DrawsTheCallersPictureInACircleOrTheInitialsOnACyanCircle) {
  GtkWidget* window = showAndWaitForManager(aCall("Ada Byron"));
  ASSERT_NE(window, nullptr);
  GtkWidget* avatar = findNamed(window, "avatar");
  GtkWidget* initials = findNamed(window, "initials");
  EXPECT_TRUE(gtk_widget_get_visible(initials));
  EXPECT_EQ(labelText(initials), "AB");
  const Colour circle = drawnPixel(avatar, 32, 32);
  EXPECT_NEAR(circle.alpha, 0.18, 0.02);
  EXPECT_GT(circle.blue, circle.red);
  EXPECT_EQ(drawnPixel(avatar, 1, 1).alpha, 0.0);  // outside the circle

  panel->loadAvatar = [](HalvoIncomingCall call) { return redPicture(std::move(call)); };
  window = showAndWaitForManager(aCall("Ada Byron"));
  ASSERT_NE(window, nullptr);
  initials = findNamed(window, "initials");
  avatar = findNamed(window, "avatar");
  ASSERT_TRUE(waitFor([initials] { return !gtk_widget_get_visible(initials); }));
  const Colour picture = drawnPixel(avatar, 32, 32);
  EXPECT_NEAR(picture.alpha, 1.0, 0.01);
  EXPECT_GT(picture.red, 0.95);
  EXPECT_LT(picture.green, 0.05);
  EXPECT_EQ(drawnPixel(avatar, 1, 1).alpha, 0.0);
}

// A caller's picture that arrives only when the test hands it over.
using HeldPicture = std::optional<Resumer<std::optional<Picture>>>;

Task<std::optional<Picture>> heldPicture(std::shared_ptr<HeldPicture> slot) {
  auto arriving = suspendUntil<std::optional<Picture>>(
      [slot](Resumer<std::optional<Picture>> resumer) { slot->emplace(std::move(resumer)); });
  co_return co_await std::move(arriving);
}

// The panel's window destroyed under it (GTK destroys a window that another X client destroyed,
// and the widgets in it): the call is dismissed as the title bar's close button dismisses it, the
// caller's picture arriving afterwards reaches no widget, and the next call shows a new panel.
TEST_F(IncomingCallPanelOnScreen, APanelWindowDestroyedUnderItDismissesTheCallAndTheNextCallShowsANewPanel) {
  test::captureLogs();
  std::vector<HalvoIncomingCall> dismissed;
  panel->onDismiss = [&dismissed](const HalvoIncomingCall& call) { dismissed.push_back(call); };
  const auto held = std::make_shared<HeldPicture>();
  panel->loadAvatar = [held](HalvoIncomingCall) { return heldPicture(held); };
  const HalvoIncomingCall call = aCall();
  GtkWidget* window = showAndWaitForManager(call);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(waitFor([&held] { return held->has_value(); }));
  gpointer watched = window;
  g_object_add_weak_pointer(G_OBJECT(window), &watched);

  gtk_widget_destroy(window);
  ASSERT_TRUE(waitFor([&dismissed] { return !dismissed.empty(); }));
  EXPECT_EQ(dismissed, (std::vector<HalvoIncomingCall>{call}));
  EXPECT_EQ(panelWindow(), nullptr);

  Picture red{4, 4, {}};
  for (int i = 0; i < 16; ++i) red.rgba.insert(red.rgba.end(), {0xFF, 0x00, 0x00, 0xFF});
  (**held).resume(std::optional<Picture>(red));
  test::drain(executor.context());
  panel->hide();
  EXPECT_EQ(watched, nullptr);

  panel->loadAvatar = nullptr;
  GtkWidget* next = showAndWaitForManager(aCall("Grace Hopper"));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(labelText(findNamed(next, "caller-name")), "Grace Hopper");
  EXPECT_EQ(dismissed.size(), 1U);
  EXPECT_EQ(test::criticalLogs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvo
