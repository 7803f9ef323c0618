// The update dialog on the test session's display. Its page opens through the desktop's default
// handler for https links, which the test registers in the session's own XDG folders as a small
// script that records the link it was given.

#include "platform/linux/update_dialog_gtk.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/run_on_loop.h"

namespace halvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPage = "https://halvo.test/download/linux?from=1.4.2";

// A deadline that only stops a hung test.
bool waitUntil(const std::function<bool()>& done) { return iterateUntilObserved(g_main_context_default(), done); }

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The texts of every label in the dialog, in order.
void collectLabels(GtkWidget* widget, std::vector<std::string>& labels) {
  if (GTK_IS_LABEL(widget)) {
    labels.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  } else if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child; child = child->next) collectLabels(GTK_WIDGET(child->data), labels);
    g_list_free(children);
  }
}

std::vector<std::string> labelsOf(GtkWidget* dialog) {
  std::vector<std::string> labels;
  collectLabels(dialog, labels);
  return labels;
}

bool contains(const std::vector<std::string>& labels, const std::string& text) {
  for (const auto& label : labels) {
    if (label == text) return true;
  }
  return false;
}

class UpdateDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    registerBrowser();
  }

  // Makes a recording script the session's default handler of https links.
  void registerBrowser() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(dataHome && configHome) << "not inside the test session";
    const fs::path applications = fs::path(dataHome) / "applications";
    fs::create_directories(applications);
    record = fs::path(dataHome) / "opened-links";
    fs::remove(record);

    const fs::path script = fs::path(dataHome) / "record-link";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(applications / "halvo-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
    fs::create_directories(configHome);
    std::ofstream(fs::path(configHome) / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=halvo-test-browser.desktop\n";
  }

  fs::path record;
};

TEST_F(UpdateDialogTest, TheOpenButtonHandsThePageToTheDefaultBrowser) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  UpdateDialogPresenter presenter([window]() { return GTK_WINDOW(window); });

  presenter.showUpdateAvailable("1.5.0", *Url::parse(kPage));
  GtkWidget* dialog = presenter.dialog();
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(waitUntil([dialog]() { return gtk_widget_get_mapped(dialog); }));
  // The rest of the application stays usable while the dialog is open.
  EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window));
  const auto labels = labelsOf(dialog);
  EXPECT_TRUE(contains(labels, "A new version of Halvo is available"));
  EXPECT_TRUE(contains(labels, "Halvo 1.5.0 is available."));

  GtkWidget* open = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), UpdateDialogPresenter::kOpenPageResponse);
  ASSERT_TRUE(open);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(open)), "_Open Download Page");
  gtk_button_clicked(GTK_BUTTON(open));

  EXPECT_EQ(presenter.dialog(), nullptr);
  ASSERT_TRUE(waitUntil([this]() { return readFile(record).find('\n') != std::string::npos; }))
      << "the default browser was never started";
  EXPECT_EQ(readFile(record), std::string(kPage) + "\n");
  gtk_widget_destroy(window);
}

TEST_F(UpdateDialogTest, ANewFindingReplacesTheOpenDialogAndClosingOpensNothing) {
  UpdateDialogPresenter presenter;
  presenter.showUpdateAvailable("1.5.0", *Url::parse(kPage));
  GtkWidget* first = presenter.dialog();
  ASSERT_TRUE(first);
  g_object_add_weak_pointer(G_OBJECT(first), reinterpret_cast<gpointer*>(&first));

  presenter.showUpToDate("1.4.2");
  EXPECT_EQ(first, nullptr);
  GtkWidget* dialog = presenter.dialog();
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(contains(labelsOf(dialog), "Halvo is up to date"));
  EXPECT_TRUE(contains(labelsOf(dialog), "Version 1.4.2 is the newest version available."));
  EXPECT_FALSE(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), UpdateDialogPresenter::kOpenPageResponse));

  presenter.showCheckFailed();
  dialog = presenter.dialog();
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(contains(labelsOf(dialog), "Halvo could not check for updates"));
  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE)));
  EXPECT_EQ(presenter.dialog(), nullptr);

  // Closing an update offer with "Later" opens nothing either.
  presenter.showUpdateAvailable("1.5.0", *Url::parse(kPage));
  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(presenter.dialog()), GTK_RESPONSE_CLOSE)));
  EXPECT_EQ(presenter.dialog(), nullptr);
  drain(g_main_context_default());
  EXPECT_FALSE(fs::exists(record));
}

// The dialog destroyed without an answer (GTK destroys a window that another X client destroyed,
// and a dialog with its parent): it is forgotten, and the next finding shows a dialog of its own.
TEST_F(UpdateDialogTest, ADialogDestroyedWithoutAnAnswerIsForgottenAndTheNextFindingShowsANewOne) {
  captureLogs();
  UpdateDialogPresenter presenter;
  presenter.showUpdateAvailable("1.5.0", *Url::parse(kPage));
  GtkWidget* first = presenter.dialog();
  ASSERT_TRUE(first);
  ASSERT_TRUE(waitUntil([first] { return gtk_widget_get_mapped(first); }));
  g_object_add_weak_pointer(G_OBJECT(first), reinterpret_cast<gpointer*>(&first));
  gtk_widget_destroy(first);
  ASSERT_TRUE(waitUntil([&first] { return first == nullptr; }));
  EXPECT_EQ(presenter.dialog(), nullptr);

  presenter.showUpToDate("1.4.2");
  GtkWidget* dialog = presenter.dialog();
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(waitUntil([dialog] { return gtk_widget_get_mapped(dialog); }));
  EXPECT_TRUE(contains(labelsOf(dialog), "Halvo is up to date"));
  EXPECT_EQ(criticalLogs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvo::test
