/*
 * Tests the GTK notification-permission alert on a live display. Setting the push runtime's
 * showPermissionHelp flag and draining the manual executor makes the alert build its dialog. Each
 * answer, a title-bar close, a withdrawn request or an outside destroy must drop the dialog and
 * clear the flag. Only the accept answer raises the center's settingsOpened count. Every test
 * starts from raise(), so the runtime must exist before the alert is built on its push object.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "app/shell/permission_alert_gtk.h"
#include "support/log_capture.h"
#include "support/web_view_window_gtk.h"
#include "unit/app/app_runtime_fixture.h"

// The notification permission alert on a real display, over the unit tests' runtime fixture
// (its posted work runs on the manual executor).

namespace halvo {
namespace {

class PermissionAlertTest : public test::AppRuntimeFixture {
 protected:
  void SetUp() override {
    // The skip comes first so no runtime or alert is built without a display; makeRuntime must run
    // before the alert, which takes runtime->push.
    if (!test::gtkAvailable()) GTEST_SKIP() << "needs a display: run it through tests/harness/test-session.sh --display";
    makeRuntime();
    alert = std::make_unique<PermissionAlertGtk>(executor, runtime->push, nullptr);
  }

  // Releases the alert before the base fixture's runtime, whose push object the alert was built
  // on, is torn down.
  ~PermissionAlertTest() override { alert.reset(); }

  void raise() {
    runtime->push->showPermissionHelp = true;
    // The alert reacts through work posted to the manual executor, so setting the flag alone shows
    // nothing until the executor is drained.
    executor.runUntilIdle();
    ASSERT_NE(alert->dialog(), nullptr);
  }

  std::unique_ptr<PermissionAlertGtk> alert;
};

TEST_F(PermissionAlertTest, ShowsItsTextsWhenHelpIsAskedFor) {
  EXPECT_EQ(alert->dialog(), nullptr);
  raise();
  gchar* title = nullptr;
  gchar* message = nullptr;
  g_object_get(alert->dialog(), "text", &title, "secondary-text", &message, nullptr);
  EXPECT_STREQ(title, "Turn on Halvo notifications?");
  EXPECT_STREQ(message,
               "Notifications are currently turned off for Halvo. Enable them to see message alerts. Halvo asks for "
               "this permission only once.");
  g_free(title);
  g_free(message);
  EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(alert->dialog()), GTK_RESPONSE_ACCEPT), nullptr);
  EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(alert->dialog()), GTK_RESPONSE_CANCEL), nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(alert->dialog()),
                                                                                   GTK_RESPONSE_ACCEPT))),
               "Open notification settings");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(alert->dialog()),
                                                                                   GTK_RESPONSE_CANCEL))),
               "Not now");
}

TEST_F(PermissionAlertTest, EveryAnswerClearsTheRequestAndOnlyOneOpensTheSettings) {
  const struct {
    const char* name;
    gint response;
    int settingsOpened;
  } cases[] = {
      {"Open notification settings", GTK_RESPONSE_ACCEPT, 1},
      {"Not now", GTK_RESPONSE_CANCEL, 0},
      {"closed from the title bar", GTK_RESPONSE_DELETE_EVENT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case so the expected count of 0 or 1 belongs to that response alone.
    center->settingsOpened = 0;
    raise();
    gtk_dialog_response(GTK_DIALOG(alert->dialog()), c.response);
    // Drained so the alert's work that follows the response has finished before the dialog, flag
    // and count are checked.
    executor.runUntilIdle();
    EXPECT_EQ(alert->dialog(), nullptr);
    EXPECT_FALSE(runtime->push->showPermissionHelp.get());
    EXPECT_EQ(center->settingsOpened, c.settingsOpened);
  }
}

TEST_F(PermissionAlertTest, TheRequestWithdrawnClosesTheAlert) {
  raise();
  runtime->push->showPermissionHelp = false;
  executor.runUntilIdle();
  EXPECT_EQ(alert->dialog(), nullptr);
  // Raised and withdrawn before it could show: nothing shows.
  runtime->push->showPermissionHelp = true;
  runtime->push->showPermissionHelp = false;
  executor.runUntilIdle();
  EXPECT_EQ(alert->dialog(), nullptr);
}

// The alert destroyed without an answer (GTK destroys a window that another X client destroyed,
// and a dialog with its parent): the request ends as closing the alert ends it, and the next
// request shows a new alert.
TEST_F(PermissionAlertTest, AnAlertDestroyedWithoutAnAnswerEndsTheRequestAndTheNextRequestShowsANewOne) {
  test::captureLogs();
  raise();
  GtkWidget* first = alert->dialog();
  // Waits for mapping so the destroy hits a window that is really on screen.
  ASSERT_TRUE(test::waitUntil([first] { return gtk_widget_get_mapped(first); }));
  gpointer watched = first;
  // GObject nulls the weak pointer when the dialog is finalized, which lets the test wait for real
  // disposal rather than just the call.
  g_object_add_weak_pointer(G_OBJECT(first), &watched);
  gtk_widget_destroy(first);
  ASSERT_TRUE(test::waitUntil([&watched] { return watched == nullptr; }));
  EXPECT_EQ(alert->dialog(), nullptr);
  EXPECT_FALSE(runtime->push->showPermissionHelp.get());
  // Any work posted during the destroy runs here, before the check that it opened no settings.
  executor.runUntilIdle();
  EXPECT_EQ(center->settingsOpened, 0);

  raise();
  ASSERT_TRUE(test::waitUntil([this] { return gtk_widget_get_mapped(alert->dialog()); }));
  // Covers every log since captureLogs, so neither the destroy nor the new alert may log a
  // critical message.
  EXPECT_EQ(test::criticalLogs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvo
