#pragma once

// GUI-test helpers for real web views: a view built through the application's own factory, in a
// shown window, on the GLib main loop, with what it reports recorded. Waits are bounded by a
// generous deadline that only stops a hung test; nothing here sleeps for a fixed time.

#include <gtk/gtk.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/glib_executor.h"
#include "platform/linux/web_view_factory_gtk.h"
#include "platform/web_view.h"
#include "support/deadlines.h"
#include "support/run_on_loop.h"

namespace halvo::test {

// Long enough for a web process to start on a loaded machine; only a hung test reaches it.
inline constexpr std::chrono::milliseconds kGuiDeadline = kHangLimit;

// Initialises GTK once; false when there is no display (the test is then skipped).
bool gtkAvailable();

// Iterates the main loop until `done` answers true; false (and a test failure) at the deadline.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kGuiDeadline);

// A private folder for a test's web data under $XDG_DATA_HOME (the session's throwaway HOME).
std::filesystem::path freshDataDirectory();

// The web content processes this test started: children named after the engine's web process.
std::vector<pid_t> webProcesses();

// One application registered on the session bus under `id`, for the whole test process, as in
// the program: an application stays exported on the bus for as long as the process has it.
GtkApplication* registeredApplication(const char* id);

// Everything one view reports, in order.
class ViewEvents final : public WebViewObserver {
 public:
  struct Failure {
    NavigationToken token;
    NavigationError error;
  };

  std::vector<NavigationToken> started;
  std::vector<NavigationToken> committed;
  std::vector<NavigationToken> finished;
  std::vector<Failure> failed;
  std::vector<WebProcessTermination> terminated;
  std::vector<PageMessage> messages;
  std::vector<WindowFeatures> readyToShowFeatures;
  int closed = 0;
  // Every event's name in arrival order ("start", "commit", "finish", "fail", ...).
  std::vector<std::string> order;

  // Whether `token`'s navigation has ended (finished or failed).
  bool ended(NavigationToken token) const;
  bool didFinish(NavigationToken token) const;
  const Failure* failureOf(NavigationToken token) const;

  void didStartNavigation(NavigationToken token) override;
  void didCommitNavigation(NavigationToken token) override;
  void didFinishNavigation(NavigationToken token) override;
  void didFailNavigation(NavigationToken token, const NavigationError& error) override;
  void webProcessDidTerminate(WebProcessTermination reason) override;
  void didReceivePageMessage(const PageMessage& message) override;
  void readyToShow(const WindowFeatures& features) override;
  void didClose() override;
};

// The application's factory on a data folder, and one view of it shown in a window.
class WebViewWindow {
 public:
  struct Options {
    bool pageMessages = true;
    bool pagesOpenWindows = true;
  };

  WebViewWindow(GlibExecutor& executor, const std::filesystem::path& dataDirectory, Options options);
  WebViewWindow(GlibExecutor& executor, const std::filesystem::path& dataDirectory)
      : WebViewWindow(executor, dataDirectory, Options{}) {}
  ~WebViewWindow();
  WebViewWindow(const WebViewWindow&) = delete;
  WebViewWindow& operator=(const WebViewWindow&) = delete;

  // Loads `url` and waits until its navigation has ended; true when it finished.
  bool loadAndWait(const Url& url);

  // Runs a page function on the loop and waits for its outcome.
  Outcome<nlohmann::json> call(std::string body, nlohmann::json arguments = nlohmann::json::object(),
                               std::chrono::milliseconds limit = kGuiDeadline);

  GlibExecutor& executor;
  std::unique_ptr<WebKitWebViewFactory> factory;
  std::shared_ptr<WebKitWebViewAdapter> view;
  GtkWidget* window = nullptr;
  ViewEvents events;

 private:
  Subscription subscription_;
};

}  // namespace halvo::test
