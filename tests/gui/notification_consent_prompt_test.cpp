// The application's notification permission prompt, a real GTK dialog on the test session's
// display. Each test runs as its own process inside tests/harness/test-session.sh --display.

#include "platform/linux/notification_consent_prompt_gtk.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/gdbus_notification_center.h"
#include "platform/linux/glib_executor.h"
#include "support/log_capture.h"
#include "support/memory_user_defaults.h"
#include "support/run_on_loop.h"

namespace halvo {
namespace {


// Each test drives a real GtkNotificationConsentPrompt on the executor's GLib context, either
// alone or behind a GDBus notification center.
class ConsentPromptTest : public ::testing::Test {
 protected:
  // Runs once for the suite; without a display, gtk_init_check fails and every test in the suite
  // fails with it.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  // Waits until the prompt is on screen and mapped.
  GtkWidget* shownDialog(const GtkNotificationConsentPrompt& prompt) {
    // Iterating the executor's context lets the dialog be realised and mapped; on timeout this
    // records a failure, and the caller's null check stops the test.
    EXPECT_TRUE(test::iterateUntil(
        executor.context(),
        [&prompt] { return prompt.dialog() != nullptr && gtk_widget_get_mapped(prompt.dialog()); }, test::kHangLimit));
    return prompt.dialog();
  }

  // Returning an empty string when no button answers to the response keeps a null button from
  // being passed on, and makes the label comparison fail visibly.
  static std::string labelOf(GtkWidget* dialog, int response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
  }

  GlibExecutor executor;
};

TEST_F(ConsentPromptTest, AsksWithoutBlockingTheApplicationAndAnswersTheChoice) {
  const struct {
    const char* name;
    int response;
    std::optional<bool> answer;
  } cases[] = {
      {"Allow", GTK_RESPONSE_ACCEPT, true},
      {"Don't Allow", GTK_RESPONSE_REJECT, false},
      {"closed without a choice", GTK_RESPONSE_DELETE_EVENT, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GtkNotificationConsentPrompt prompt;
    // The ask starts running on the loop and stays unfinished until the dialog gives a response.
    test::LoopTask<std::optional<bool>> asking(executor, prompt.ask());
    GtkWidget* dialog = shownDialog(prompt);
    ASSERT_NE(dialog, nullptr);

    // A non-modal dialog leaves the application's other windows usable while the question is open.
    EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    gchar* question = nullptr;
    g_object_get(dialog, "text", &question, nullptr);
    EXPECT_STREQ(question, "Allow Halvo to show notifications?");
    g_free(question);
    EXPECT_EQ(labelOf(dialog, GTK_RESPONSE_ACCEPT), "Allow");
    EXPECT_EQ(labelOf(dialog, GTK_RESPONSE_REJECT), "Don't Allow");
    EXPECT_FALSE(asking.finished());

    // Closing has no button of its own, so the delete-event response is emitted directly, as when
    // the window manager closes the dialog.
    if (c.response == GTK_RESPONSE_DELETE_EVENT) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
    } else {
      gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), c.response)));
    }
    // After answering, the prompt clears its dialog, so the next ask has to make a new one.
    EXPECT_EQ(asking.wait(test::kHangLimit).get(), c.answer);
    EXPECT_EQ(prompt.dialog(), nullptr);
  }
}

TEST_F(ConsentPromptTest, TheAnswerIsRecordedAndThePromptNeverShownAgain) {
  GError* failure = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
  ASSERT_NE(connection, nullptr) << (failure ? failure->message : "");
  auto defaults = std::make_shared<test::MemoryUserDefaults>();
  auto prompt = std::make_shared<GtkNotificationConsentPrompt>();
  auto center = GDBusNotificationCenter::make(executor, connection, {"com.vantrel.Halvo", "Vantrel Halvo"}, defaults,
                                              prompt);
  g_object_unref(connection);

  // Closed without a choice: nothing is recorded, and the next request asks again.
  test::LoopTask<bool> dismissed(executor, center->requestAuthorization());
  GtkWidget* dialog = shownDialog(*prompt);
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
  // A close without a choice makes the center answer false, and nothing is stored under the
  // consent key.
  EXPECT_FALSE(dismissed.wait(test::kHangLimit).get());
  EXPECT_EQ(defaults->string("halvo.notificationConsent"), std::nullopt);

  test::LoopTask<bool> answered(executor, center->requestAuthorization());
  dialog = shownDialog(*prompt);
  ASSERT_NE(dialog, nullptr);
  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT)));
  EXPECT_TRUE(answered.wait(test::kHangLimit).get());
  // Allowing stores "granted" in the user defaults that the center was given.
  EXPECT_EQ(defaults->string("halvo.notificationConsent"), "granted");

  // With consent recorded, the third request answers true at once, and the prompt never opens a
  // dialog.
  test::LoopTask<bool> again(executor, center->requestAuthorization());
  EXPECT_TRUE(again.wait(test::kHangLimit).get());
  EXPECT_EQ(prompt->dialog(), nullptr);
}

// The prompt destroyed without an answer (GTK destroys a window that another X client destroyed):
// the wait ends with no answer, as closing the prompt ends it.
TEST_F(ConsentPromptTest, APromptDestroyedWithoutAnAnswerAnswersNone) {
  // Capturing starts before the prompt exists, so any critical that GTK logs while the dialog is
  // torn down is collected and checked at the end.
  test::captureLogs();
  GtkNotificationConsentPrompt prompt;
  test::LoopTask<std::optional<bool>> asking(executor, prompt.ask());
  GtkWidget* dialog = shownDialog(prompt);
  ASSERT_NE(dialog, nullptr);
  // The dialog is destroyed without any response signal, which is the path a window destroyed by
  // another X client takes.
  gtk_widget_destroy(dialog);
  EXPECT_EQ(asking.wait(test::kHangLimit).get(), std::nullopt);
  EXPECT_EQ(prompt.dialog(), nullptr);
  EXPECT_EQ(test::criticalLogs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvo
