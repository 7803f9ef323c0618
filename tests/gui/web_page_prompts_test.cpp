/*
 * Checks the media prompt of the main web view on a real display. Each request opens one dialog
 * that is transient for the parent window and not modal. The dialog's response answers the
 * request's callback once and removes the dialog from mediaDialogs(). Dropping the prompts object
 * while a dialog is open answers that request with a refusal. The question text names what the
 * page asked for.
 */
#include "platform/linux/web_page_prompts_gtk.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/run_on_loop.h"
#include "support/web_view_window_gtk.h"

// The media prompt of the main web view, under tests/harness/test-session.sh --display.

namespace halvo {
namespace {

using test::waitUntil;

class WebPagePromptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, which is why parent starts as nullptr and is checked there.
    if (!test::gtkAvailable()) GTEST_SKIP() << "needs a display: run it through tests/harness/test-session.sh --display";
    parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(parent);
    // The lambda reads parent when a dialog is made, so each dialog becomes transient for this
    // window.
    prompts.emplace([this]() { return GTK_WINDOW(parent); });
  }
  void TearDown() override {
    // The prompts go first, while their parent window still exists; the drain then runs whatever
    // the destruction queued on the loop.
    prompts.reset();
    if (parent != nullptr) gtk_widget_destroy(parent);
    test::drain(g_main_context_default());
  }

  GtkWidget* parent = nullptr;
  std::optional<GtkWebPagePrompts> prompts;
};

TEST_F(WebPagePromptsTest, TheMediaPromptAsksWithoutBlockingAndAnswersOnce) {
  struct Case {
    gint response;
    bool allowed;
  };
  // GTK_RESPONSE_DELETE_EVENT is what a dialog closed from its window frame answers, so closing
  // counts as a refusal.
  for (const Case c : {Case{GTK_RESPONSE_ACCEPT, true}, Case{GTK_RESPONSE_REJECT, false},
                       Case{GTK_RESPONSE_DELETE_EVENT, false}}) {
    // Shared, so the callback keeps the vector alive for as long as the prompt holds the callback.
    auto answers = std::make_shared<std::vector<bool>>();
    prompts->askMediaCapture(MediaCaptureRequest{.audio = true, .video = true},
                             [answers](bool allowed) { answers->push_back(allowed); });
    ASSERT_EQ(prompts->mediaDialogs().size(), 1U);
    GtkWidget* dialog = prompts->mediaDialogs().front();
    EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(parent));
    // No answer before the response: asking returned without waiting for the user.
    EXPECT_TRUE(answers->empty());
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    ASSERT_TRUE(waitUntil([&] { return !answers->empty(); }));
    // Draining after the first answer gives any second answer its chance to arrive, so the size
    // check proves it came once.
    test::drain(g_main_context_default());
    EXPECT_EQ(*answers, std::vector<bool>{c.allowed});
    EXPECT_TRUE(prompts->mediaDialogs().empty());
  }
}

TEST_F(WebPagePromptsTest, PromptsStillOpenWhenTheyGoAwayRefuse) {
  auto answers = std::make_shared<std::vector<bool>>();
  prompts->askMediaCapture(MediaCaptureRequest{.display = true},
                           [answers](bool allowed) { answers->push_back(allowed); });
  prompts.reset();
  test::drain(g_main_context_default());
  EXPECT_EQ(*answers, std::vector<bool>{false});
}

TEST(WebPagePromptsQuestion, NamesWhatThePageAsksFor) {
  struct Case {
    MediaCaptureRequest request;
    const char* question;
  };
  const Case cases[] = {
      {{.audio = true, .video = true}, "Allow Halvo to use your camera and microphone?"},
      {{.video = true}, "Allow Halvo to use your camera?"},
      {{.audio = true}, "Allow Halvo to use your microphone?"},
      {{.audio = true, .display = true}, "Allow Halvo to share your screen?"},
  };
  // The last case shows display winning over audio: the question names only the screen.
  for (const Case& c : cases) EXPECT_EQ(WebPagePrompts::mediaCaptureQuestion(c.request), c.question);
}

}  // namespace
}  // namespace halvo
