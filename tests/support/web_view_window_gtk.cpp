/*
 * Helpers for GUI tests on real WebKit views: GTK start-up, bounded waits on the default main
 * context, throwaway data folders, a /proc scan for this process's web content children, and one
 * shared registered GtkApplication. ViewEvents records each observer callback twice: in a list for
 * its kind and as a name in the shared `order` list. WebViewWindow builds the application's
 * factory and a view, subscribes the recorder, and shows the view in an 800×600 window. It tears
 * these down in the reverse order and then drains the loop. Loads and page calls wait until the
 * recorded outcome arrives or the deadline passes.
 */
#include "support/web_view_window_gtk.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace halvo::test {

bool gtkAvailable() {
  // The function-local static runs gtk_init_check once per process, and every later call returns
  // that first answer.
  static const bool available = gtk_init_check(nullptr, nullptr) != FALSE;
  return available;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // A timeout adds a non-fatal gtest failure instead of aborting, so the caller decides whether to
  // go on; the message states the limit in milliseconds.
  if (iterateUntil(g_main_context_default(), done, limit)) return true;
  ADD_FAILURE() << "nothing happened within " << limit.count() << " ms";
  return false;
}

std::filesystem::path freshDataDirectory() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  // Only an absolute path is accepted. An unset or relative value means the test is not running
  // inside the session script.
  if (dataHome == nullptr || dataHome[0] != '/') {
    throw std::runtime_error("XDG_DATA_HOME is not set: run GUI tests through tests/harness/test-session.sh");
  }
  std::string pattern = std::string(dataHome) + "/halvo-web-XXXXXX";
  // mkdtemp fills in the six X's in place and creates the folder with mode 0700, so the returned
  // path is the filled-in pattern.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a web data folder");
  return pattern;
}

std::vector<pid_t> webProcesses() {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  // Without /proc the result is an empty list rather than an error.
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    // Only all-digit entries are process ids; every other entry is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name sits inside parentheses and may itself contain ')'. The last ')' therefore
    // ends it, and the state and parent pid follow after it.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    // A process that exits between readdir and the read gives an empty line, which is skipped
    // here.
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string command = line.substr(open + 1, close - open - 1);
    char state = 0;
    int parent = 0;
    // This reads the state letter and the parent pid. A line that does not scan as those two
    // fields is skipped.
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    // Linux keeps at most 15 characters of a command name, so the engine's web process name
    // appears cut to this prefix. Only direct children of this process count.
    if (parent == ::getpid() && command.rfind("WebKitWebProces", 0) == 0) found.push_back(std::stoi(name));
  }
  ::closedir(proc);
  return found;
}

GtkApplication* registeredApplication(const char* id) {
  static GtkApplication* application = nullptr;
  // The first id wins for the whole process. A later call with a different id only records a
  // failure and still returns the first application.
  if (application != nullptr) {
    if (std::string(g_application_get_application_id(G_APPLICATION(application))) != id) {
      ADD_FAILURE() << "one test process registers one application";
    }
    return application;
  }
  // NON_UNIQUE skips GLib's single-instance negotiation, so registering never hands this process's
  // role to another holder of the id.
  application = gtk_application_new(id, G_APPLICATION_NON_UNIQUE);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    // A failed registration is reported, but the unregistered application stays cached and is
    // returned from every later call.
    ADD_FAILURE() << "cannot register the application: " << (error != nullptr ? error->message : "");
    g_clear_error(&error);
  }
  return application;
}

// --- ViewEvents ----------------------------------------------------------------------------------

bool ViewEvents::didFinish(NavigationToken token) const {
  return std::find(finished.begin(), finished.end(), token) != finished.end();
}

const ViewEvents::Failure* ViewEvents::failureOf(NavigationToken token) const {
  for (const auto& failure : failed) {
    // The pointer points into `failed`. A later failure can reallocate that vector, so use the
    // pointer before the view reports anything more.
    if (failure.token == token) return &failure;
  }
  return nullptr;
}

// A navigation that has only started or committed has not ended.
bool ViewEvents::ended(NavigationToken token) const { return didFinish(token) || failureOf(token) != nullptr; }

// Every callback appends to the list for its kind and one name to `order`. Tests can then check
// both what arrived and how the kinds interleaved.
void ViewEvents::didStartNavigation(NavigationToken token) {
  started.push_back(token);
  order.emplace_back("start");
}
void ViewEvents::didCommitNavigation(NavigationToken token) {
  committed.push_back(token);
  order.emplace_back("commit");
}
void ViewEvents::didFinishNavigation(NavigationToken token) {
  finished.push_back(token);
  order.emplace_back("finish");
}
void ViewEvents::didFailNavigation(NavigationToken token, const NavigationError& error) {
  failed.push_back(Failure{token, error});
  order.emplace_back("fail");
}
void ViewEvents::webProcessDidTerminate(WebProcessTermination reason) {
  terminated.push_back(reason);
  order.emplace_back("terminated");
}
void ViewEvents::didReceivePageMessage(const PageMessage& message) {
  messages.push_back(message);
  order.emplace_back("message");
}
void ViewEvents::readyToShow(const WindowFeatures& features) {
  readyToShowFeatures.push_back(features);
  order.emplace_back("readyToShow");
}
void ViewEvents::didClose() {
  // Closes are only counted, because didClose carries no data.
  ++closed;
  order.emplace_back("close");
}

// --- WebViewWindow -------------------------------------------------------------------------------

WebViewWindow::WebViewWindow(GlibExecutor& loop, const std::filesystem::path& dataDirectory, Options options)
    : executor(loop) {
  WebKitWebViewFactory::Options factoryOptions;
  factoryOptions.dataDirectory = dataDirectory;
  // The cache lives inside the data folder, so one freshDataDirectory holds all of the view's
  // state.
  factoryOptions.cacheDirectory = dataDirectory / "cache";
  factoryOptions.webExtensionsDirectory = WebKitWebViewFactory::webExtensionsDirectory(HALVO_APP_BUNDLE_DIR);
  factoryOptions.pageMessages = options.pageMessages;
  factoryOptions.pagesOpenWindows = options.pagesOpenWindows;
  factory = std::make_unique<WebKitWebViewFactory>(executor, factoryOptions);
  view = factory->createWebView();
  // The recorder subscribes before anything is loaded, so the first navigation's events land in
  // `events`. Resetting `subscription_` ends the subscription.
  subscription_ = view->addObserver(events);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), view->widget());
  gtk_widget_show_all(window);
}

WebViewWindow::~WebViewWindow() {
  // Unsubscribing first keeps teardown from reporting into `events`. The window is destroyed
  // before the view and the factory. drain then iterates the default context so work queued by the
  // teardown runs before the test moves on.
  subscription_.reset();
  gtk_widget_destroy(window);
  view.reset();
  factory.reset();
  drain(g_main_context_default());
}

bool WebViewWindow::loadAndWait(const Url& url) {
  const NavigationToken token = view->load(url);
  // Waiting for the navigation to end, not to finish, lets a failed load return false at once
  // instead of running into the deadline.
  if (!waitUntil([&] { return events.ended(token); })) return false;
  return events.didFinish(token);
}

Outcome<nlohmann::json> WebViewWindow::call(std::string body, nlohmann::json arguments,
                                            std::chrono::milliseconds limit) {
  // LoopTask runs the page call's task on `executor`, and wait() gives up once `limit` has passed.
  LoopTask<nlohmann::json> running(executor, view->callAsyncJavaScript(std::move(body), std::move(arguments)));
  return std::move(running.wait(limit));
}

}  // namespace halvo::test
