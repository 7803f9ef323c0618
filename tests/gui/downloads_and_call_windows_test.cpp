#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/calls/halvo_call_windows.h"
#include "app/calls/halvo_call_windows_gtk.h"
#include "app/web/halvo_downloads.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/glib_signal.h"
#include "platform/linux/save_panel_gtk.h"
#include "platform/linux/webkit_downloads_gtk.h"
#include "shared/halvo_origins.h"
#include "support/log_capture.h"
#include "support/stand_in_web_app.h"
#include "support/web_view_window_gtk.h"

// Last: Xlib defines macros (None, Status, Bool) that clash with names in the headers above.
#include "support/x11_window_gtk.h"

// Downloads of the main view through the save panel, and the call windows the main page opens,
// on real WebKit views against the stand-in web application, under tests/harness/test-session.sh
// --tls --display. Each test is its own process.

namespace halvo {
namespace {

using nlohmann::json;
using test::StandInWebApp;
using test::waitUntil;
using test::WebViewWindow;

// The real save panels, recorded so that a test can answer them as the user would.
class RecordingSavePanels final : public SavePanelPresenter {
 public:
  struct Shown {
    std::string proposedName;
    std::shared_ptr<SavePanel> panel;
  };

  std::shared_ptr<SavePanel> present(const std::string& proposedName, Completion completion) override {
    auto panel = real_.present(proposedName, std::move(completion));
    shown.push_back(Shown{proposedName, panel});
    return panel;
  }

  std::vector<Shown> shown;

 private:
  GtkSavePanelPresenter real_;
};

// Every download the context starts and how it ended, whoever adopts it.
class DownloadWatch {
 public:
  struct Record {
    WebKitWebView* view = nullptr;
    bool failed = false;
    bool ended = false;
    std::vector<SignalConnection> signals;
  };

  explicit DownloadWatch(WebKitWebContext* context)
      : started_(SignalConnection::connect(context, "download-started", &onStarted, this)) {}

  bool allEnded() const {
    for (const auto& record : downloads) {
      if (!record->ended) return false;
    }
    return !downloads.empty();
  }

  std::vector<std::unique_ptr<Record>> downloads;

 private:
  static void onStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<DownloadWatch*>(data);
    auto record = std::make_unique<Record>();
    record->view = webkit_download_get_web_view(download);
    // "failed" comes before the "finished" that every download ends with.
    record->signals.push_back(SignalConnection::connect(
        download, "failed", +[](WebKitDownload*, GError*, gpointer r) { static_cast<Record*>(r)->failed = true; },
        record.get()));
    record->signals.push_back(SignalConnection::connect(
        download, "finished", +[](WebKitDownload*, gpointer r) { static_cast<Record*>(r)->ended = true; },
        record.get()));
    self->downloads.push_back(std::move(record));
  }

  SignalConnection started_;
};

// The main view's coordinator as far as these tests need one: everything loads, links to
// /download/ become downloads, and a window request goes to the call windows. The child gets the
// same decider, and a recorder of its own events next to the call windows' subscription.
class Coordinator final : public WebViewPolicyDecider {
 public:
  void decideNavigationAction(const NavigationAction& action, std::unique_ptr<PolicyDecision> decision) override {
    if (action.url && action.url->path().starts_with("/download/")) {
      decision->download();
    } else {
      decision->use();
    }
  }
  void decideNewWindowAction(const NavigationAction&, std::unique_ptr<PolicyDecision> decision) override {
    decision->use();
  }
  void decideResponse(const NavigationResponse&, std::unique_ptr<PolicyDecision> decision) override { decision->use(); }
  std::shared_ptr<WebView> createWebView(const NavigationAction&,
                                         const std::function<std::shared_ptr<WebView>()>& openChild) override {
    auto child = callWindows->openPanel(openChild, self, mainView.lock());
    if (child) childSubscription = child->addObserver(childEvents);
    return child;
  }

  std::weak_ptr<Coordinator> self;
  std::weak_ptr<WebView> mainView;
  std::shared_ptr<HalvoCallWindows> callWindows;
  test::ViewEvents childEvents;
  Subscription childSubscription;
};

// The files under `root` whose names start with `name` (the engine writes a partial file beside
// the destination first).
std::vector<std::filesystem::path> filesNamed(const std::filesystem::path& root, const std::string& name) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator
           it(root, std::filesystem::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with(name)) found.push_back(it->path());
  }
  return found;
}

// Where the engine would save a download by its own choice: the user's Downloads folder, or the
// home folder without one. Both are the test session's own.
std::vector<std::filesystem::path> defaultDownloadPlaces() {
  std::vector<std::filesystem::path> places{g_get_home_dir()};
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) places.emplace_back(downloads);
  return places;
}

std::string contentsOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DownloadsAndCallWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::gtkAvailable())
      GTEST_SKIP() << "needs a display: run it through "
                      "tests/harness/test-session.sh --display";
    app.emplace();
    auto environment = std::make_shared<MapEnvironment>();
    environment->set("HALVO_ORIGIN", app->server.origin());
    HalvoOrigins::configure(environment, Bundle::load("/nonexistent-bundle"));

    window.emplace(executor, test::freshDataDirectory());
    // Watching first, so that it hears how a download ends even when it is cancelled at once.
    watch.emplace(window->factory->context());
    downloads = HalvoDownloads::make([this]() { return identity; }, panels);
    std::weak_ptr<HalvoDownloads> adopter = downloads;
    source.emplace(window->factory->context(), window->view, [adopter](std::shared_ptr<Download> download) {
      if (const auto owner = adopter.lock()) owner->begin(std::move(download));
    });

    callWindows = HalvoCallWindows::make(executor, std::make_shared<GtkCallPanelHost>());
    coordinator = std::make_shared<Coordinator>();
    coordinator->self = coordinator;
    coordinator->mainView = window->view;
    coordinator->callWindows = callWindows;
    window->view->setPolicyDecider(coordinator);
    ASSERT_TRUE(window->loadAndWait(app->url("/")));
  }

  void TearDown() override {
    if (callWindows) callWindows->tearDown();
  }

  // The call window's GTK window while there is one.
  GtkWidget* panelWindow() const {
    const auto child = std::dynamic_pointer_cast<WebKitWebViewAdapter>(callWindows->child());
    if (!child) return nullptr;
    GtkWidget* toplevel = gtk_widget_get_toplevel(child->widget());
    return toplevel != nullptr && gtk_widget_is_toplevel(toplevel) ? toplevel : nullptr;
  }

  // Opens the call page from the main page and waits until its panel is on screen.
  GtkWidget* openCallWindow(const std::string& features, const std::string& path = "/call") {
    window->view->evaluateJavaScript("__standInOpenCall(" + json(features).dump() + ", " + json(path).dump() + ");");
    if (!waitUntil([&] {
          GtkWidget* panel = panelWindow();
          return panel != nullptr && gtk_widget_get_mapped(panel);
        })) {
      return nullptr;
    }
    return panelWindow();
  }

  // Waits until the call window shows the call page, loaded.
  bool waitForCallPage() {
    return waitUntil([&] {
      const auto child = callWindows->child();
      const auto url = child ? child->url() : std::nullopt;
      return url && url->path() == "/call" && !child->isLoading();
    });
  }

  // Starts a download of `path` from the page of `view` and waits until it has ended.
  void downloadFrom(WebView& view, const std::string& path) {
    const std::size_t before = watch->downloads.size();
    view.evaluateJavaScript("__standInDownload(" + json(path).dump() + ");");
    ASSERT_TRUE(waitUntil([&] { return watch->downloads.size() > before && watch->allEnded(); }));
  }

  GlibExecutor executor;
  std::optional<StandInWebApp> app;
  std::optional<HalvoIdentity> identity = HalvoIdentity{"user-1", "workspace-1"};
  std::shared_ptr<RecordingSavePanels> panels = std::make_shared<RecordingSavePanels>();
  std::optional<WebViewWindow> window;
  std::optional<DownloadWatch> watch;
  std::shared_ptr<HalvoDownloads> downloads;
  std::optional<WebKitDownloadSource> source;
  std::shared_ptr<HalvoCallWindows> callWindows;
  std::shared_ptr<Coordinator> coordinator;
};

// ---- Downloads ---------------------------------------------------------------------------------

TEST_F(DownloadsAndCallWindowsTest, ADownloadOfTheMainPageGoesThroughTheSavePanelToTheChosenFile) {
  window->view->evaluateJavaScript("__standInDownload('/download/file');");
  ASSERT_TRUE(waitUntil([&] { return !panels->shown.empty(); }));
  ASSERT_EQ(panels->shown.size(), 1U);
  EXPECT_EQ(panels->shown.front().proposedName, "report.txt");

  // The desktop's own chooser, on its own and blocking nothing, proposing the suggested name.
  GtkFileChooserNative* chooser = GtkSavePanelPresenter::chooserOf(*panels->shown.front().panel);
  ASSERT_NE(chooser, nullptr);
  EXPECT_TRUE(gtk_native_dialog_get_visible(GTK_NATIVE_DIALOG(chooser)));
  EXPECT_FALSE(gtk_native_dialog_get_modal(GTK_NATIVE_DIALOG(chooser)));
  EXPECT_EQ(gtk_native_dialog_get_transient_for(GTK_NATIVE_DIALOG(chooser)), nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SAVE);
  GCharPtr proposed(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser)));
  ASSERT_NE(proposed.get(), nullptr);
  EXPECT_STREQ(proposed.get(), "report.txt");

  // Nothing is written while the user chooses.
  ASSERT_EQ(watch->downloads.size(), 1U);
  EXPECT_FALSE(watch->downloads.front()->ended);
  for (const auto& place : defaultDownloadPlaces()) EXPECT_TRUE(filesNamed(place, "report.txt").empty()) << place;

  const std::filesystem::path chosen = test::freshDataDirectory() / "saved-report.txt";
  GtkSavePanelPresenter::respondAsUser(*panels->shown.front().panel, chosen);
  ASSERT_TRUE(waitUntil([&] { return watch->allEnded(); }));
  EXPECT_FALSE(watch->downloads.front()->failed);
  EXPECT_FALSE(gtk_native_dialog_get_visible(GTK_NATIVE_DIALOG(chooser)));
  EXPECT_EQ(contentsOf(chosen), "A file from the Halvo stand-in.\n");
  EXPECT_EQ(downloads->activeCount(), 0U);
  // Only the chosen file: nothing in the Downloads folder or the home folder by the engine's choice.
  for (const auto& place : defaultDownloadPlaces()) EXPECT_TRUE(filesNamed(place, "report.txt").empty()) << place;
}

TEST_F(DownloadsAndCallWindowsTest, ACancelledSavePanelWritesNothing) {
  window->view->evaluateJavaScript("__standInDownload('/download/file');");
  ASSERT_TRUE(waitUntil([&] { return !panels->shown.empty(); }));
  GtkSavePanelPresenter::respondAsUser(*panels->shown.front().panel, std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return watch->allEnded(); }));
  EXPECT_TRUE(watch->downloads.front()->failed);
  for (const auto& place : defaultDownloadPlaces()) EXPECT_TRUE(filesNamed(place, "report.txt").empty()) << place;
}

TEST_F(DownloadsAndCallWindowsTest, DownloadsThatMayNotBeSavedWriteNothingAndShowNoPanel) {
  const struct {
    const char* name;
    const char* path;
    bool signedIn;
    const char* fileName;
  } cases[] = {
      {"started while signed out", "/download/file", false, "report.txt"},
      {"redirected off the web application", "/download/redirect", true, "report.txt"},
      {"declaring more than 50 MiB", "/download/large", true, "large.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    identity = c.signedIn ? std::optional<HalvoIdentity>(HalvoIdentity{"user-1", "workspace-1"}) : std::nullopt;
    downloadFrom(*window->view, c.path);
    EXPECT_TRUE(watch->downloads.back()->failed);
    EXPECT_TRUE(panels->shown.empty());
    EXPECT_EQ(downloads->activeCount(), 0U);
    for (const auto& place : defaultDownloadPlaces()) EXPECT_TRUE(filesNamed(place, c.fileName).empty()) << place;
  }
}

// A chunked answer declares no length, so it gets a panel; once more than 50 MiB have arrived it is
// cancelled and nothing of it stays on disk.
TEST_F(DownloadsAndCallWindowsTest, AnAnswerThatArrivesLargerThan50MiBIsCancelledAndLeavesNoFile) {
  window->view->evaluateJavaScript("__standInDownload('/download/chunked');");
  ASSERT_TRUE(waitUntil([&] { return !panels->shown.empty(); }));
  EXPECT_EQ(panels->shown.front().proposedName, "stream.bin");
  const std::filesystem::path folder = test::freshDataDirectory();
  GtkSavePanelPresenter::respondAsUser(*panels->shown.front().panel, folder / "stream.bin");

  ASSERT_TRUE(waitUntil([&] { return watch->allEnded(); }));
  EXPECT_TRUE(watch->downloads.front()->failed) << "the whole answer was saved";
  EXPECT_EQ(downloads->activeCount(), 0U);
  EXPECT_TRUE(filesNamed(folder, "").empty()) << "a file stayed: " << filesNamed(folder, "").front();
  for (const auto& place : defaultDownloadPlaces()) EXPECT_TRUE(filesNamed(place, "stream.bin").empty()) << place;
}

TEST_F(DownloadsAndCallWindowsTest, ADownloadFromAPageOpenedWindowIsRefused) {
  ASSERT_NE(openCallWindow("width=400,height=300"), nullptr);
  const auto child = std::dynamic_pointer_cast<WebKitWebViewAdapter>(callWindows->child());
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(waitForCallPage());

  downloadFrom(*child, "/download/file");
  ASSERT_EQ(watch->downloads.size(), 1U);
  EXPECT_EQ(watch->downloads.front()->view, child->webView());
  EXPECT_TRUE(watch->downloads.front()->failed);
  EXPECT_TRUE(panels->shown.empty());
  EXPECT_EQ(downloads->activeCount(), 0U);
  for (const auto& place : defaultDownloadPlaces()) EXPECT_TRUE(filesNamed(place, "report.txt").empty()) << place;
}

// ---- Call windows ------------------------------------------------------------------------------

TEST_F(DownloadsAndCallWindowsTest, TheCallPageOpensOneFloatingPanelOfTheRequestedSize) {
  const struct {
    const char* features;
    int width;
    int height;
  } cases[] = {
      {"width=400,height=300", 400, 300},
      {"", 360, 240},
      {"width=1000,height=100", 640, 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.features);
    GtkWidget* panel = openCallWindow(c.features);
    ASSERT_NE(panel, nullptr);
    GdkWindow* surface = gtk_widget_get_window(panel);
    ASSERT_TRUE(waitUntil([&] {
      return gdk_window_get_width(surface) == c.width && gdk_window_get_height(surface) == c.height;
    })) << "the panel is "
        << gdk_window_get_width(surface) << " x " << gdk_window_get_height(surface);

    const ::Window xid = test::xidOf(panel);
    ASSERT_TRUE(waitUntil([&] { return test::hasState(xid, "_NET_WM_STATE_ABOVE") && test::isOnAllDesktops(xid); }));
    EXPECT_TRUE(test::hasState(xid, "_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_TRUE(test::hasState(xid, "_NET_WM_STATE_SKIP_PAGER"));
    const auto type = test::property(xid, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    ASSERT_TRUE(type.has_value() && !type->empty());
    EXPECT_EQ(type->front(), test::atom("_NET_WM_WINDOW_TYPE_UTILITY"));

    callWindows->tearDown();
    ASSERT_TRUE(waitUntil([&] { return panelWindow() == nullptr; }));
  }
}

TEST_F(DownloadsAndCallWindowsTest, ASecondWindowOpenWhileACallWindowIsOpenGetsNone) {
  GtkWidget* first = openCallWindow("width=400,height=300");
  ASSERT_NE(first, nullptr);
  const auto child = callWindows->child();

  window->view->evaluateJavaScript("__standInOpenCall('width=500,height=500');");
  ASSERT_TRUE(waitUntil([&] { return app->callsNamed("call.opened").size() == 2; }));
  const auto opened = app->callsNamed("call.opened");
  EXPECT_EQ(opened[0]["args"], json::array({true}));
  EXPECT_EQ(opened[1]["args"], json::array({false})) << "the page got a second window";
  EXPECT_EQ(callWindows->child(), child);
  EXPECT_EQ(panelWindow(), first);
}

TEST_F(DownloadsAndCallWindowsTest, WindowCloseInTheCallPageTearsThePanelDown) {
  GtkWidget* panel = openCallWindow("width=400,height=300");
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(waitForCallPage());
  gpointer watched = panel;
  g_object_add_weak_pointer(G_OBJECT(panel), &watched);

  callWindows->child()->evaluateJavaScript("window.close();");
  ASSERT_TRUE(waitUntil([&] { return !callWindows->hasPanel() && watched == nullptr; }));
  EXPECT_EQ(coordinator->childEvents.closed, 1);

  // The slot is free again.
  ASSERT_NE(openCallWindow(""), nullptr);
}

TEST_F(DownloadsAndCallWindowsTest, ThePanelFollowsTheCallPagesTitleAndItsCloseButtonEndsTheCall) {
  GtkWidget* panel = openCallWindow("width=400,height=300", "/call?title=Incoming%20call%20from%20Ada");
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(waitUntil([&] { return callWindows->isIncoming(); }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(panel)), "Incoming call from Ada");
  GdkWindow* surface = gtk_widget_get_window(panel);
  ASSERT_TRUE(waitUntil([&] { return gdk_window_get_height(surface) == HalvoCallWindows::kIncomingHeight; }));

  gpointer watched = panel;
  g_object_add_weak_pointer(G_OBJECT(panel), &watched);
  test::closeFromTitleBar(test::xidOf(panel));
  ASSERT_TRUE(waitUntil([&] { return !callWindows->hasPanel() && watched == nullptr; }));
  EXPECT_FALSE(callWindows->isIncoming());
  ASSERT_NE(openCallWindow(""), nullptr);
}

TEST_F(DownloadsAndCallWindowsTest, AHalvoNativeMessageOfTheCallPageNeverReachesTheMainView) {
  ASSERT_NE(openCallWindow("width=400,height=300", "/call?post=1"), nullptr);
  ASSERT_TRUE(waitUntil([&] { return !app->callsNamed("call.postMessage").empty(); }));
  EXPECT_EQ(app->callsNamed("call.postMessage").front()["args"], json::array({"posted"}));

  // It arrives at the page-opened view's own subscription, so it can no longer reach the main one.
  ASSERT_TRUE(waitUntil([&] { return !coordinator->childEvents.messages.empty(); }));
  EXPECT_EQ(coordinator->childEvents.messages.front().body(), json({{"kind", "focusHalvo"}, {"from", "call"}}));
  for (const auto& message : window->events.messages) {
    const auto body = message.body();
    EXPECT_FALSE(body && body->is_object() && body->value("from", "") == "call")
        << "the main view received " << message.text;
  }
}

// The call window destroyed under it (GTK destroys a window that another X client destroyed, and
// the widgets in it): the call page is not destroyed with the window but ends as the close button
// ends it, and the slot is free again.
TEST_F(DownloadsAndCallWindowsTest, ACallWindowDestroyedUnderItEndsTheCallAndFreesTheSlot) {
  GtkWidget* panel = openCallWindow("width=400,height=300");
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(waitForCallPage());
  gpointer watched = panel;
  g_object_add_weak_pointer(G_OBJECT(panel), &watched);
  test::captureLogs();

  gtk_widget_destroy(panel);
  ASSERT_TRUE(waitUntil([&] { return !callWindows->hasPanel() && watched == nullptr; }));
  EXPECT_EQ(callWindows->child(), nullptr);
  ASSERT_NE(openCallWindow(""), nullptr);
  EXPECT_TRUE(waitForCallPage());
  EXPECT_EQ(test::criticalLogs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvo
