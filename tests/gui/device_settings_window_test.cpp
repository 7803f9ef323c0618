/*
 * Drives the settings window on a real display. Each test builds the fixture's runtime and views,
 * opens SettingsWindowGtk over a SettingsWindow made from that runtime, and reads the window's
 * widgets by name for sensitivity, visibility and label text. Posted work runs only when a test
 * calls executor.runUntilIdle. view->page keeps every script call until the test answers, fails or
 * abandons it, so each test decides when the window's reads of the page complete. Every test
 * abandons the page's pending calls before it ends.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "app/shell/settings_window.h"
#include "app/shell/settings_window_gtk.h"
#include "scripts/halvo_app_logic_scripts.h"
#include "support/incoming_call_panel_probe_gtk.h"
#include "support/web_view_window_gtk.h"
#include "unit/app/app_runtime_fixture.h"

// The settings window on a real display, over the runtime of the unit tests' fixture (every
// platform part faked, tasks on the manual executor): what its widgets show and allow.

namespace halvo {
namespace {

class DeviceSettingsWindowTest : public test::AppRuntimeFixture {
 protected:
  void SetUp() override {
    // SetUp builds nothing, so each test either calls open() or builds the window itself after
    // this check.
    if (!test::gtkAvailable()) GTEST_SKIP() << "needs a display: run it through tests/harness/test-session.sh --display";
  }

  // The derived destructor body runs before the base fixture is torn down, so the window is gone
  // while the runtime it was made over still exists.
  ~DeviceSettingsWindowTest() override { window.reset(); }

  void open() {
    makeRuntime();
    attachViews();
    // The runtime and views must exist first, because the window is made over runtime and its
    // previewSettings.
    window = std::make_unique<SettingsWindowGtk>(test::registeredApplication("com.vantrel.Halvo.GuiTests"), executor,
                                                    SettingsWindow::make(runtime, std::make_shared<NoSoftwareUpdates>()),
                                                    runtime->previewSettings);
    window->present();
    // The window is mapped through the window manager after present() returns, so the test waits
    // for it instead of checking at once.
    ASSERT_TRUE(test::waitUntil([this]() { return gtk_widget_get_mapped(GTK_WIDGET(window->window())); }));
  }

  GtkWidget* named(const char* name) {
    // On a missing widget this records a non-fatal failure carrying the name and still returns, so
    // the test goes on and reports every absent widget.
    GtkWidget* widget = test::findNamed(GTK_WIDGET(window->window()), name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }

  bool sensitive(const char* name) { return gtk_widget_get_sensitive(named(name)) != FALSE; }
  bool visible(const char* name) { return gtk_widget_get_visible(named(name)) != FALSE; }
  std::string text(const char* name) { return gtk_label_get_text(GTK_LABEL(named(name))); }

  std::unique_ptr<SettingsWindowGtk> window;
};

TEST_F(DeviceSettingsWindowTest, NotificationButtonsFollowTheNativeIntegrationSwitch) {
  const struct {
    const char* name;
    std::optional<std::string> bridge;
    bool sensitive;
  } cases[] = {{"on", std::nullopt, true}, {"off", "0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setBridge(c.bridge);
    open();
    EXPECT_EQ(sensitive("enable-notifications"), c.sensitive);
    EXPECT_EQ(sensitive("send-test-notification"), c.sensitive);
    // Updates are off in this build: neither control acts.
    EXPECT_FALSE(sensitive("automatic-checks"));
    EXPECT_FALSE(sensitive("check-for-updates"));
    // Drops this case's outstanding page call before the next case's open() rebuilds the runtime
    // and replaces the window.
    view->page->abandonPending();
  }
}

TEST_F(DeviceSettingsWindowTest, RowsShowTheirTextsAndEmptyOnesAreHidden) {
  open();
  EXPECT_EQ(text("permission"), "Not requested");
  EXPECT_EQ(text("connection-status"), "Sign in to connect this device.");
  EXPECT_EQ(text("delivery-status"), "Waiting for push registration.");
  EXPECT_TRUE(visible("delivery-status"));
  EXPECT_FALSE(visible("test-status"));
  EXPECT_FALSE(visible("receipt-status"));
  EXPECT_FALSE(visible("presentation-status"));
  EXPECT_EQ(text("calls-note"), SettingsWindow::kCallsNote);

  // Page and server texts are plain text, never markup.
  runtime->push->receiptStatus = "<b>Latest</b> & more";
  EXPECT_TRUE(visible("receipt-status"));
  // A label that parsed markup would not hand the tags back in its text.
  EXPECT_EQ(text("receipt-status"), "<b>Latest</b> & more");
  runtime->push->receiptStatus = "";
  EXPECT_FALSE(visible("receipt-status"));
  // The message-preview section sits in the form.
  EXPECT_NE(test::findNamed(GTK_WIDGET(window->window()), "halvo.messagePreviews.status"), nullptr);
  view->page->abandonPending();
}

TEST_F(DeviceSettingsWindowTest, ClosingHidesTheWindowAndShowingItAgainRefreshes) {
  open();
  runtime->api->install(plainSession(kUser), false);
  runtime->api->observe(kUser);
  executor.runUntilIdle();
  // The first showing's read ends before the window closes.
  view->page->answerPending(test::FakeSessionPage::Outcome::failure("The page went away."));
  executor.runUntilIdle();
  ASSERT_FALSE(runtime->previewSettings->busy.get());
  gtk_window_close(window->window());
  ASSERT_TRUE(test::waitUntil([this]() { return !gtk_widget_get_visible(GTK_WIDGET(window->window())); }));

  // Counted before the second present, so exactly one new page call can be put down to it.
  const std::size_t before = view->page->calls.size();
  window->present();
  executor.runUntilIdle();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window->window())));
  // The message-preview preference is read again.
  EXPECT_EQ(view->page->calls.size(), before + 1);
  view->page->abandonPending();
}

// Ctrl+comma while the window shows only brings it forward: the message-preview section keeps
// its switch and nothing is read again until the window has been closed and shown anew.
TEST_F(DeviceSettingsWindowTest, PresentingTheShowingWindowAgainNeitherRebuildsNorRereads) {
  // Built by hand instead of with open(): the session is signed in and its page calls are dropped
  // before the window exists, so the only reads counted below are the window's.
  makeRuntime();
  attachViews();
  signIn();
  executor.runUntilIdle();
  view->page->abandonPending();
  // Only the notification_previews script is answered, as ready and enabled; every other body gets
  // no answer from the responder.
  view->page->responder = [](const test::FakeSessionPage::Call& call) -> std::optional<test::FakeSessionPage::Outcome> {
    if (call.body != scripts::notification_previews) return std::nullopt;
    return test::FakeSessionPage::Outcome::value({{"state", "ready"}, {"enabled", true}});
  };
  window = std::make_unique<SettingsWindowGtk>(test::registeredApplication("com.vantrel.Halvo.GuiTests"), executor,
                                                  SettingsWindow::make(runtime, std::make_shared<NoSoftwareUpdates>()),
                                                  runtime->previewSettings);
  window->present();
  executor.runUntilIdle();
  ASSERT_TRUE(test::waitUntil([this]() { return gtk_widget_get_mapped(GTK_WIDGET(window->window())); }));
  // Counts only calls whose body is exactly the preview script and ignores all other page calls.
  const auto reads = [this]() {
    std::size_t count = 0;
    for (const auto& call : view->page->calls) count += call.body == scripts::notification_previews ? 1 : 0;
    return count;
  };
  GtkWidget* previewSwitch = named("halvo.messagePreviews");
  ASSERT_EQ(reads(), 1u);
  ASSERT_TRUE(gtk_switch_get_active(GTK_SWITCH(previewSwitch)));

  window->present();
  // Getting the same widget pointer back shows that presenting again did not rebuild the section.
  EXPECT_EQ(named("halvo.messagePreviews"), previewSwitch);
  EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(previewSwitch)));
  executor.runUntilIdle();
  EXPECT_EQ(reads(), 1u);
  EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(previewSwitch)));

  // A new showing reads again.
  gtk_window_close(window->window());
  ASSERT_TRUE(test::waitUntil([this]() { return !gtk_widget_get_visible(GTK_WIDGET(window->window())); }));
  window->present();
  executor.runUntilIdle();
  EXPECT_EQ(reads(), 2u);
  view->page->abandonPending();
}

}  // namespace
}  // namespace halvo
