/*
 * Builds a chain from the observed user to the widgets: a non-persisting NativeAPI watching kUser,
 * preference settings that talk to the page through the stub's exchange, the presenter over those
 * settings, and the GTK section over the presenter, shown in a toplevel window. SetUp finds the
 * widgets once, by widget name or by exact text. Each test then clicks the check button or moves
 * the switch, waits until the stub holds a pending exchange, answers or fails it, and reads
 * visibility, sensitivity and the status label. TearDown settles any open exchange before anything
 * is destroyed.
 */
#include "app/notifications/notification_preference_section_gtk.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/notifications/notification_preference_error.h"
#include "platform/linux/glib_executor.h"
#include "support/preference_exchange_stub.h"
#include "support/web_view_window_gtk.h"

// The "Message previews" section as GTK widgets, bound to its presenter, in a shown window under
// tests/harness/test-session.sh --display. The page exchange is a stub the test answers, so every
// state between a user's action and the page's answer can be looked at.

namespace halvo {
namespace {

using test::waitUntil;

// The identity the API observes; the stub records it with every exchange, so a test can check
// whose preference was asked for.
const HalvoIdentity kUser{"user-1", "workspace-1"};

// The first widget under `root` (itself included) for which `matches` answers true.
GtkWidget* findWidget(GtkWidget* root, const std::function<bool(GtkWidget*)>& matches) {
  if (matches(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = findWidget(GTK_WIDGET(child->data), matches);
  }
  g_list_free(children);
  return found;
}

// Compares against gtk_widget_get_name, so only widgets the section named explicitly can match the
// dotted names used below.
GtkWidget* named(GtkWidget* root, const char* name) {
  return findWidget(root, [name](GtkWidget* widget) { return std::string(gtk_widget_get_name(widget)) == name; });
}

// An exact match on the whole label text, so the typographic apostrophes and the ellipsis must be
// written just as the section writes them.
GtkWidget* labelReading(GtkWidget* root, std::string_view text) {
  return findWidget(root, [text](GtkWidget* widget) {
    return GTK_IS_LABEL(widget) && gtk_label_get_text(GTK_LABEL(widget)) == text;
  });
}

class NotificationPreferenceSectionGtkTest : public ::testing::Test {
 protected:
  // The section is built and shown before any widget is looked up, and every lookup is asserted,
  // so each test can rely on all five pointers being non-null.
  void SetUp() override {
    if (!test::gtkAvailable()) GTEST_SKIP() << "needs a display: run it through tests/harness/test-session.sh --display";
    api = NativeAPI::make(executor, NativeAPI::Collaborators{}, /*persists=*/false);
    api->observe(kUser);
    settings = NotificationPreferenceSettings::make(api, stub.exchange());
    presenter = NotificationPreferenceSection::make(executor, settings);
    section.emplace(presenter);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), section->widget());
    gtk_widget_show_all(window);

    switchWidget = named(section->widget(), "halvo.messagePreviews");
    status = named(section->widget(), "halvo.messagePreviews.status");
    checkButton = findWidget(section->widget(), [](GtkWidget* widget) {
      const char* label = GTK_IS_BUTTON(widget) ? gtk_button_get_label(GTK_BUTTON(widget)) : nullptr;
      return label != nullptr && std::string(label) == "Check message preview setting";
    });
    progress = labelReading(section->widget(), "Updating message previews…");
    caption = labelReading(section->widget(),
                           "Include sender names and message text in new alerts. Your system’s preview settings "
                           "still apply.");
    ASSERT_NE(switchWidget, nullptr);
    ASSERT_NE(status, nullptr);
    ASSERT_NE(checkButton, nullptr);
    ASSERT_NE(progress, nullptr);
    ASSERT_NE(caption, nullptr);
    EXPECT_NE(labelReading(section->widget(), "Message previews"), nullptr);
    EXPECT_NE(labelReading(section->widget(), "Show message contents"), nullptr);
  }

  // Each pending exchange is answered false so that the settings' running request can finish, and
  // draining then lets its continuations run before the section, window, presenter, settings and
  // API are released in that order; the final drain runs whatever that release scheduled.
  void TearDown() override {
    // Exchanges the test left unanswered end with the section's model.
    while (stub.pendingCount() > 0) stub.answer(false);
    test::drain(executor.context());
    section.reset();
    if (window != nullptr) gtk_widget_destroy(window);
    presenter.reset();
    settings.reset();
    api.reset();
    test::drain(executor.context());
  }

  // gtk_widget_is_visible is false when any ancestor is hidden, so this reads what is actually on
  // screen rather than the widget's own visible flag.
  static bool shown(GtkWidget* widget) { return gtk_widget_is_visible(widget) != FALSE; }
  bool switchOn() const { return gtk_switch_get_active(GTK_SWITCH(switchWidget)) != FALSE; }
  bool switchSensitive() const { return gtk_widget_get_sensitive(switchWidget) != FALSE; }
  std::string statusText() const { return gtk_label_get_text(GTK_LABEL(status)); }

  // Waits until the presenter has asked the page `count` times in all.
  bool asked(std::size_t count) {
    return waitUntil([this, count] { return stub.calls.size() == count && stub.pendingCount() > 0; });
  }

  // Answers the running exchange and waits until the section shows it.
  bool answer(bool value) {
    stub.answer(value);
    return waitUntil([this] { return !settings->busy.get() && !presenter->updating(); });
  }

  // The user moves the switch.
  void flip(bool on) { gtk_switch_set_active(GTK_SWITCH(switchWidget), on ? TRUE : FALSE); }

  GlibExecutor executor;
  test::PreferenceExchangeStub stub;
  std::shared_ptr<NativeAPI> api;
  std::shared_ptr<NotificationPreferenceSettings> settings;
  std::shared_ptr<NotificationPreferenceSection> presenter;
  std::optional<NotificationPreferenceSectionGtk> section;
  GtkWidget* window = nullptr;
  GtkWidget* switchWidget = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* checkButton = nullptr;
  GtkWidget* progress = nullptr;
  GtkWidget* caption = nullptr;
};

// Before any read, the preference is unknown, so the check button is the only control the section
// shows.
TEST_F(NotificationPreferenceSectionGtkTest, TheCheckButtonReadsThePreferenceAndTheSwitchShowsIt) {
  // Unknown: only the button that reads it.
  EXPECT_TRUE(shown(checkButton));
  EXPECT_FALSE(shown(switchWidget));
  EXPECT_FALSE(shown(caption));
  EXPECT_FALSE(shown(progress));
  EXPECT_FALSE(shown(status));

  gtk_button_clicked(GTK_BUTTON(checkButton));
  ASSERT_TRUE(asked(1));
  // A read carries no desired value; only a change carries one.
  EXPECT_EQ(stub.calls[0].desired, std::nullopt);
  EXPECT_EQ(stub.calls[0].identity, kUser);
  EXPECT_TRUE(shown(progress));
  EXPECT_FALSE(shown(checkButton));

  ASSERT_TRUE(answer(true));
  EXPECT_TRUE(shown(switchWidget));
  EXPECT_TRUE(shown(caption));
  EXPECT_TRUE(switchOn());
  EXPECT_TRUE(switchSensitive());
  EXPECT_FALSE(shown(progress));
  EXPECT_FALSE(shown(checkButton));
  EXPECT_FALSE(shown(status));
}

// The switch's state is checked at every stage: while the exchange runs, after the page refuses
// the change, and after it accepts one.
TEST_F(NotificationPreferenceSectionGtkTest, MovingTheSwitchChangesThePreferenceAndShowsWhatThePageAnswered) {
  gtk_button_clicked(GTK_BUTTON(checkButton));
  ASSERT_TRUE(asked(1));
  ASSERT_TRUE(answer(true));

  // While the change runs the switch keeps the user's position but takes no further moves.
  flip(false);
  ASSERT_TRUE(asked(2));
  EXPECT_EQ(stub.calls[1].desired, std::optional<bool>(false));
  EXPECT_FALSE(switchOn());
  EXPECT_FALSE(switchSensitive());
  EXPECT_TRUE(shown(progress));
  flip(true);
  EXPECT_FALSE(switchOn());
  EXPECT_EQ(stub.calls.size(), 2u);

  // The page kept previews on: the switch goes back to what the page reports.
  ASSERT_TRUE(answer(true));
  EXPECT_TRUE(switchOn());
  EXPECT_TRUE(switchSensitive());
  EXPECT_TRUE(shown(status));
  EXPECT_EQ(statusText(), "Halvo couldn’t update message previews. Try again.");

  // This time the page agrees, so the switch stays off and the status says previews are hidden.
  flip(false);
  ASSERT_TRUE(asked(3));
  ASSERT_TRUE(answer(false));
  EXPECT_FALSE(switchOn());
  EXPECT_EQ(statusText(), "Message previews are hidden in new alerts.");
}

// One error the section knows, which it turns into its own sentence, and an unknown error, whose
// message is shown unchanged.
TEST_F(NotificationPreferenceSectionGtkTest, AFailureShowsItsSentenceAsPlainText) {
  const struct {
    const char* name;
    std::exception_ptr error;
    const char* status;
  } cases[] = {
      {"the page refused", std::make_exception_ptr(NotificationPreferenceError::busy()),
       "Close the open dialog in Halvo, then try changing message previews again."},
      {"another error's own words, markup included",
       std::make_exception_ptr(std::runtime_error("<b>Load failed</b> & retry")), "<b>Load failed</b> & retry"},
  };
  // The counter carries over between cases because the stub keeps every call, and asked waits for
  // the running total.
  std::size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gtk_button_clicked(GTK_BUTTON(checkButton));
    ASSERT_TRUE(asked(++calls));
    stub.fail(c.error);
    ASSERT_TRUE(waitUntil([this] { return !settings->busy.get(); }));
    EXPECT_TRUE(shown(status));
    EXPECT_EQ(statusText(), c.status);
    // With markup off, the tags and the ampersand appear literally instead of being parsed.
    EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(status)));
    // The preference is still unknown: the button is back.
    EXPECT_TRUE(shown(checkButton));
    EXPECT_FALSE(shown(switchWidget));
  }
}

}  // namespace
}  // namespace halvo
