#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/web/halvo_web_model.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "support/stand_in_web_app.h"
#include "support/web_view_window_gtk.h"

// Real WebKit views built through the application's factory, against the stand-in web
// application, under tests/harness/test-session.sh --tls --display. Each test is its own process.

namespace halvo {
namespace {

using nlohmann::json;
using test::StandInWebApp;
using test::waitUntil;
using test::WebViewWindow;


// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address has port 0, so bind takes a free loopback port, which getsockname reads
  // back; closing the socket leaves that port with no listener.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // sin_port is in network byte order.
  return ntohs(address.sin_port);
}

// The PageScriptError a call ended with, if that is how it ended.
std::optional<PageScriptError> scriptErrorOf(const Outcome<json>& outcome) {
  if (!outcome.error) return std::nullopt;
  // Rethrowing is the only way to test what an exception_ptr holds; any other exception type gives
  // nullopt, like a success.
  try {
    std::rethrow_exception(outcome.error);
  } catch (const PageScriptError& error) {
    return error;
  } catch (...) {
  }
  return std::nullopt;
}

// The "from" member of a message's value, when it has one.
std::string senderOf(const PageMessage& message) {
  const auto body = message.body();
  // A missing or non-object body, or one without "from", all give the empty string.
  return body && body->is_object() ? body->value("from", "") : "";
}

// How a call ended, for failure messages.
std::string describe(const Outcome<json>& outcome) {
  // Tried in order: a result, then a PageScriptError with domain and code, then any
  // std::exception, and last anything else.
  if (outcome.succeeded()) return "result " + outcome.value->dump();
  if (const auto error = scriptErrorOf(outcome)) {
    return "PageScriptError " + error->domain() + " " + std::to_string(error->code()) + ": " + error->what();
  }
  try {
    std::rethrow_exception(outcome.error);
  } catch (const std::exception& error) {
    return std::string("exception: ") + error.what();
  } catch (...) {
  }
  return "unknown exception";
}

// Starts a page function that never settles and waits until it is running in the page.
test::LoopTask<json> startNeverEndingCall(WebViewWindow& window) {
  // The task holds the call's outcome; the page function awaits a promise that never settles, so
  // only cancellation, navigation or the process's death can end it.
  test::LoopTask<json> pending(window.executor,
                               window.view->callAsyncJavaScript("window.__inFlight = true; await new Promise(() => {});",
                                                                json::object()));
  // A second call polls the flag the first one set, so when this returns the first call is known
  // to be running in the page, not just queued.
  waitUntil([&] {
    const auto seen = window.call("return window.__inFlight === true;");
    return seen.succeeded() && *seen.value == true;
  });
  return pending;
}

class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::gtkAvailable()) GTEST_SKIP() << "needs a display: run it through tests/harness/test-session.sh --display";
    app.emplace();
    dataDirectory = test::freshDataDirectory();
    window.emplace(executor, dataDirectory);
  }

  GlibExecutor executor;
  std::optional<StandInWebApp> app;
  std::filesystem::path dataDirectory;
  std::optional<WebViewWindow> window;
};

TEST(WebViewFactoryOptions, TheApplicationsFoldersAndTheExtensionOfItsBundle) {
  const std::filesystem::path home = test::freshDataDirectory();
  MapEnvironment environment;
  environment.set("HOME", home.string());
  // With HOME set to the fresh folder, the expected folders below are HOME/.local/share/<bundle
  // id> and HOME/.cache/<bundle id>.
  const auto options =
      WebKitWebViewFactory::applicationOptions(environment, Bundle::load(HALVO_APP_BUNDLE_DIR));
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->dataDirectory, home / ".local" / "share" / "com.vantrel.Halvo");
  EXPECT_EQ(options->cacheDirectory, home / ".cache" / "com.vantrel.Halvo");
  EXPECT_EQ(options->webExtensionsDirectory, std::filesystem::path(HALVO_APP_BUNDLE_DIR) / "lib" / "web-extensions");
  EXPECT_TRUE(std::filesystem::exists(options->webExtensionsDirectory / "libhalvo-web-extension.so"));
  EXPECT_TRUE(options->pageMessages);

  // A bundle without an identifier has no folders of its own.
  EXPECT_FALSE(WebKitWebViewFactory::applicationOptions(environment, Bundle::load(home / "no-bundle")).has_value());
}

TEST_F(WebViewTest, PageFunctionReceivesEveryJsonTypeIntactAndReturnsIt) {
  ASSERT_TRUE(window->loadAndWait(app->url("/")));
  // Each member becomes a name the body can use directly, as the return statement below does.
  const json arguments = {
      {"nothing", nullptr},
      {"yes", true},
      {"no", false},
      {"list", json::array({1, "two", nullptr, json::array({true}), json::object()})},
      {"nested", {{"inner", {{"deep", json::array({1.5, {{"x", nullptr}}})}}}}},
      {"text", "quotes \" and \\ and \u00fcn\u00efcode \xF0\x9F\x98\x80 and </script>"},
      {"number", -42},
      {"big", 9007199254740991.0},
  };
  const auto echoed = window->call(
      "return {nothing, yes, no, list, nested, text, number, big,"
      " types: [nothing === null, yes === true, no === false, Array.isArray(list), typeof nested, typeof number]};",
      arguments);
  ASSERT_TRUE(echoed.succeeded()) << describe(echoed);
  json expected = arguments;
  // The page's own type checks join the echoed values, so null, booleans, arrays and numbers are
  // shown to arrive as their JavaScript types, not as strings.
  expected["types"] = json::array({true, true, true, true, "object", "number"});
  EXPECT_EQ(*echoed.value, expected);
}

TEST_F(WebViewTest, PageFunctionResultsReadAsJson) {
  ASSERT_TRUE(window->loadAndWait(app->url("/")));
  const struct {
    const char* name;
    const char* body;
    json expected;
  } cases[] = {
      {"undefined reads as null", "return undefined;", nullptr},
      {"no arguments, awaited promise", "await new Promise((done) => setTimeout(done, 1)); return 7;", 7},
      {"page globals and cookies are the page's", "return [typeof window.__halvoOpen, location.pathname];",
       json::array({"function", "/"})},
      {"half a surrogate pair reads as U+FFFD", "return '\\u{1F600}'.slice(0, 1) + 'x';", "\xEF\xBF\xBDx"},
      {"a trailing line comment in the body", "return 1; // done", 1},
  };
  for (const auto& c : cases) {
    const auto outcome = window->call(c.body);
    ASSERT_TRUE(outcome.succeeded()) << c.name << ": " << describe(outcome);
    EXPECT_EQ(*outcome.value, c.expected) << c.name;
  }
}

TEST_F(WebViewTest, FailuresComeBackAsScriptErrors) {
  ASSERT_TRUE(window->loadAndWait(app->url("/")));
  const struct {
    const char* name;
    const char* body;
    json arguments;
    const char* domain;
    int code;
    const char* inMessage;
  } cases[] = {
      {"a thrown error", "throw new Error('boom 42');", json::object(), "WebKitJavascriptError", 699, "boom 42"},
      {"a rejected promise", "return Promise.reject(new TypeError('no such thing'));", json::object(),
       "WebKitJavascriptError", 699, "no such thing"},
      {"a function is refused by the engine itself", "return () => 1;", json::object(), "WebKitJavascriptError", 601,
       "Unsupported result type"},
      {"a cycle has no JSON form", "const a = {}; a.self = a; return a;", json::object(), PageCallErrors::kDomain,
       PageCallErrors::unreadableResult, "cannot be read"},
      {"nesting deeper than the reader takes", "let v = 0; for (let i = 0; i < 100; i++) v = [v]; return v;",
       json::object(), PageCallErrors::kDomain, PageCallErrors::unreadableResult, "cannot be read"},
      {"an argument name that is no identifier", "return 1;", {{"not-a-name", 1}}, PageCallErrors::kDomain,
       PageCallErrors::invalidArguments, "arguments"},
      {"arguments that are no object", "return 1;", json::array({1}), PageCallErrors::kDomain,
       PageCallErrors::invalidArguments, "arguments"},
  };
  for (const auto& c : cases) {
    const auto outcome = window->call(c.body, c.arguments);
    const auto error = scriptErrorOf(outcome);
    ASSERT_TRUE(error.has_value()) << c.name << ": " << describe(outcome);
    EXPECT_EQ(error->domain(), c.domain) << c.name;
    EXPECT_EQ(error->code(), c.code) << c.name;
    // Only part of the message is checked, since the engine adds its own wording around the thrown
    // text.
    EXPECT_NE(std::string(error->what()).find(c.inMessage), std::string::npos) << c.name << ": " << error->what();
  }
  // The page is still usable afterwards.
  const auto after = window->call("return 1 + 1;");
  ASSERT_TRUE(after.succeeded());
  EXPECT_EQ(*after.value, 2);
}

TEST_F(WebViewTest, CallsRunningWhenThePageNavigatesAwayEndWithAnError) {
  const struct {
    const char* name;
    bool byThePage;  // the page navigates itself; otherwise the view loads another URL
  } cases[] = {{"the view loads another page", false}, {"the page goes elsewhere by itself", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case loads the page again, so the second starts from the same state as the first.
    ASSERT_TRUE(window->loadAndWait(app->url("/")));
    auto pending = startNeverEndingCall(*window);
    if (c.byThePage) {
      // Here the page navigates itself, so the view does not start this navigation.
      window->view->evaluateJavaScript("location.href = '/?away';");
    } else {
      window->view->load(app->url("/?away"));
    }
    // Left alone, the engine keeps such a call pending until its web process ends, which for a
    // navigation within the same process is never: the wait's limit only stops a hung test.
    ASSERT_TRUE(waitUntil([&] { return pending.finished(); }));
    const auto error = scriptErrorOf(pending.wait());
    ASSERT_TRUE(error.has_value()) << describe(pending.wait());
    EXPECT_EQ(error->domain(), PageCallErrors::kDomain);
    EXPECT_EQ(error->code(), PageCallErrors::navigatedAway);
  }
}

TEST_F(WebViewTest, ACancelledCallEndsAtOnceAndThePageStaysUsable) {
  ASSERT_TRUE(window->loadAndWait(app->url("/")));
  auto pending = startNeverEndingCall(*window);
  // Cancelling does not wait for the page: the promise never settles, yet the task must finish
  // with Cancelled.
  pending.cancel();
  ASSERT_TRUE(waitUntil([&] { return pending.finished(); }));
  EXPECT_THROW(std::rethrow_exception(pending.wait().error), Cancelled);
  // The page must keep working after a cancelled call.
  const auto after = window->call("return 'still here';");
  ASSERT_TRUE(after.succeeded()) << describe(after);
  EXPECT_EQ(*after.value, "still here");
}

TEST_F(WebViewTest, CallRunningWhenTheWebProcessIsKilledEndsWithAnError) {
  ASSERT_TRUE(window->loadAndWait(app->url("/")));
  auto pending = startNeverEndingCall(*window);
  ASSERT_FALSE(pending.finished());

  // Every web process among the test's children is killed, so the view cannot fall back to a
  // surviving one.
  const auto processes = test::webProcesses();
  ASSERT_FALSE(processes.empty()) << "no web process among this test's children";
  for (const pid_t pid : processes) ::kill(pid, SIGKILL);

  ASSERT_TRUE(waitUntil([&] { return pending.finished(); }));
  // The engine itself fails calls of a process that died ("Unsupported result type") when it
  // learns of the death before the view does; the view ends whatever it still has.
  EXPECT_TRUE(scriptErrorOf(pending.wait()).has_value()) << describe(pending.wait());
  // The view also reports the death to its observers, as a crash since the process got SIGKILL.
  ASSERT_TRUE(waitUntil([&] { return !window->events.terminated.empty(); }));
  EXPECT_EQ(window->events.terminated.front(), WebProcessTermination::crashed);

  // Loading again brings a page back, and calls work in it.
  ASSERT_TRUE(window->loadAndWait(app->url("/")));
  const auto after = window->call("return 3;");
  ASSERT_TRUE(after.succeeded()) << describe(after);
  EXPECT_EQ(*after.value, 3);
}

TEST_F(WebViewTest, MainFrameMessageArrivesWithTheMainFrameFlagAndUrl) {
  ASSERT_TRUE(window->loadAndWait(app->url("/")));
  // evaluateJavaScript does not wait, so the message is awaited through the observer events.
  window->view->evaluateJavaScript(
      "window.webkit.messageHandlers.halvoNative.postMessage({kind: 'unread', count: 3, nested: [1, null, true]});");
  ASSERT_TRUE(waitUntil([&] { return !window->events.messages.empty(); }));
  const PageMessage& message = window->events.messages.front();
  EXPECT_EQ(message.body(), json({{"kind", "unread"}, {"count", 3}, {"nested", json::array({1, nullptr, true})}}));
  EXPECT_TRUE(message.isMainFrame);
  ASSERT_TRUE(message.frameUrl.has_value());
  EXPECT_EQ(message.frameUrl->absoluteString(), app->url("/").absoluteString());
}

// A message's value arrives as the text the page posted, unread, and only up to 1 MiB of it: a
// longer one is dropped by its size. The small message posted last is the barrier: messages
// arrive in the order they were posted.
TEST_F(WebViewTest, MessagesOver1MiBAreDroppedAndTheRestArriveAsTheirText) {
  ASSERT_TRUE(window->loadAndWait(app->url("/")));
  // A string's JSON text is its characters and two quotes.
  window->view->evaluateJavaScript(
      "const post = (value) => window.webkit.messageHandlers.halvoNative.postMessage(value);"
      "post('a'.repeat(1048576 - 2)); post('b'.repeat(1048576 - 1)); post('c'.repeat(4 * 1048576));"
      "post({from: 'last'});");
  ASSERT_TRUE(waitUntil([&] {
    return !window->events.messages.empty() && senderOf(window->events.messages.back()) == "last";
  }));
  // Two messages: the 'a' string at the limit and the barrier.
  ASSERT_EQ(window->events.messages.size(), 2U);
  EXPECT_EQ(window->events.messages[0].text.size(), PageMessage::kTextLimit);
  EXPECT_EQ(window->events.messages[0].text, "\"" + std::string(1048576 - 2, 'a') + "\"");
  // The text is the engine's compact JSON, with no spaces.
  EXPECT_EQ(window->events.messages[1].text, R"({"from":"last"})");
}

TEST_F(WebViewTest, CrossOriginFrameMessageIsNeverTheMainFrames) {
  ASSERT_TRUE(window->loadAndWait(app->url("/framed")));
  // The frame records what its posts did once it has made them.
  ASSERT_TRUE(waitUntil([&] { return !app->callsNamed("frame.postMessage").empty(); }));
  // The frame reports whether posting to its own handler and to its parent's handler worked; only
  // its own should.
  const json tries = app->callsNamed("frame.postMessage").front()["args"][0];
  EXPECT_EQ(tries["own"], "posted");
  EXPECT_NE(tries["parent"], "posted") << "a foreign frame reached the main frame's handler";

  // Waits for the frame's own message before checking, so the checks below see it.
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& message : window->events.messages) {
      if (senderOf(message) == "frame") return true;
    }
    return false;
  }));
  // Every message is checked, so any message arriving as the main frame's, or by way of the
  // parent, fails the test.
  for (const auto& message : window->events.messages) {
    SCOPED_TRACE(message.text);
    EXPECT_FALSE(message.isMainFrame);
    EXPECT_NE(senderOf(message), "frame-through-parent");
    ASSERT_TRUE(message.frameUrl.has_value());
    EXPECT_EQ(message.frameUrl->absoluteString(), app->foreignUrl("/frame").absoluteString());
  }
}

TEST_F(WebViewTest, ViewsHaveTheApplicationsSettingsAndItsMessageHandler) {
  ASSERT_TRUE(window->loadAndWait(app->url("/")));
  // These are the settings the factory gives every view.
  WebKitSettings* settings = webkit_web_view_get_settings(window->view->webView());
  EXPECT_TRUE(webkit_settings_get_enable_javascript(settings));
  EXPECT_TRUE(webkit_settings_get_enable_fullscreen(settings));
  EXPECT_TRUE(webkit_settings_get_enable_media_stream(settings));
  EXPECT_TRUE(webkit_settings_get_enable_webrtc(settings));
  EXPECT_FALSE(webkit_settings_get_enable_back_forward_navigation_gestures(settings));
  EXPECT_TRUE(webkit_settings_get_javascript_can_open_windows_automatically(settings));
  // A persistent data manager is what lets the cookie test below find its store on disk.
  EXPECT_FALSE(webkit_website_data_manager_is_ephemeral(window->factory->dataManager()));
  // (Whether RTCPeerConnection exists depends on how the engine was built, not on the setting.)
  const auto page = window->call(
      "return [typeof navigator.mediaDevices, typeof window.webkit.messageHandlers.halvoNative.postMessage];");
  ASSERT_TRUE(page.succeeded()) << describe(page);
  EXPECT_EQ(*page.value, json::array({"object", "function"}));
}

TEST_F(WebViewTest, WithoutPageMessagesPagesGetNoHandler) {
  // The old window goes first, so two views never share the data folder at once.
  window.reset();
  WebViewWindow::Options options;
  // Without page messages the page gets no window.webkit at all, not just no halvoNative handler.
  options.pageMessages = false;
  options.pagesOpenWindows = false;
  window.emplace(executor, dataDirectory, options);
  ASSERT_TRUE(window->loadAndWait(app->url("/")));
  EXPECT_FALSE(webkit_settings_get_javascript_can_open_windows_automatically(
      webkit_web_view_get_settings(window->view->webView())));
  const auto page = window->call("return typeof window.webkit;");
  ASSERT_TRUE(page.succeeded()) << describe(page);
  EXPECT_EQ(*page.value, "undefined");
}

// Hands the view's events to the model, as the main web view's coordinator does.
class ModelFeed final : public WebViewObserver {
 public:
  // Holds a reference, so the model must outlive the feed; both tests declare the model first.
  explicit ModelFeed(HalvoWebModel& model) : model_(model) {}
  void didStartNavigation(NavigationToken token) override { model_.navigationStarted(token); }
  void didFinishNavigation(NavigationToken token) override { model_.navigationFinished(token); }
  void didFailNavigation(NavigationToken token, const NavigationError& error) override {
    model_.navigationFailed(token, error);
  }
  // The kind of termination is dropped; the model only learns that the process ended.
  void webProcessDidTerminate(WebProcessTermination) override { model_.webProcessTerminated(); }

 private:
  HalvoWebModel& model_;
};

// Counts the engine's own "load-changed" FINISHED reports, swallowed or not.
struct EngineFinishes {
  // Counts every FINISHED the engine reports, including one the view does not pass to its
  // observers, so a test can wait for the engine after a failed load.
  explicit EngineFinishes(WebKitWebView* view)
      : connection(SignalConnection::connect(view, "load-changed", &onLoadChanged, this)) {}
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_FINISHED) ++static_cast<EngineFinishes*>(self)->count;
  }
  int count = 0;
  SignalConnection connection;
};

TEST_F(WebViewTest, UnreachableOriginSetsTheLoadErrorAndTheFollowingFinishKeepsIt) {
  HalvoWebModel model;
  model.webView = window->view;
  ModelFeed feed(model);
  const Subscription subscription = window->view->addObserver(feed);
  EngineFinishes engine(window->view->webView());

  // Nothing listens on the port, so the connection is refused and the load fails.
  const Url unreachable = *Url::parse("https://127.0.0.1:" + std::to_string(closedPort()) + "/");
  model.load(unreachable);
  // load() sets isLoading at once, before the engine reports anything.
  EXPECT_TRUE(*model.isLoading);
  // The wait is on the engine because after a failure the observers get no finish.
  ASSERT_TRUE(waitUntil([&] { return engine.count > 0; }));
  // Anything the engine still had queued for this load.
  test::drain(g_main_context_default());

  ASSERT_TRUE(model.loadError->has_value());
  EXPECT_FALSE(model.loadError->value().empty());
  EXPECT_FALSE(*model.isLoading);
  ASSERT_EQ(window->events.failed.size(), 1U);
  // The failure must carry the current navigation's token, not that of some earlier load.
  EXPECT_EQ(window->events.failed.front().token, model.navigation.current()) << "the failure is the load's own";
  EXPECT_EQ(window->events.failed.front().error.kind, NavigationError::Kind::other);
  EXPECT_EQ(window->events.failed.front().error.message, model.loadError->value());
  EXPECT_TRUE(window->events.finished.empty()) << "the finish after a failure reached the observers";

  // The engine's own error page did not replace the page either.
  const auto page = window->call("return document.body ? document.body.textContent : '';");
  ASSERT_TRUE(page.succeeded());
  // Had the engine's error page been shown, its text would contain "Could not".
  EXPECT_EQ(page.value->get<std::string>().find("Could not"), std::string::npos);

  // The next load clears the error once it starts, and its finish keeps it clear.
  model.load(app->url("/"));
  // Cleared at once by load(), not only when the new page finishes.
  EXPECT_FALSE(model.loadError->has_value());
  ASSERT_TRUE(waitUntil([&] { return !window->events.finished.empty(); }));
  EXPECT_FALSE(model.loadError->has_value());
  EXPECT_FALSE(*model.isLoading);
}

TEST_F(WebViewTest, TwoQuickLoadsLeaveNoErrorForTheFirst) {
  HalvoWebModel model;
  model.webView = window->view;
  ModelFeed feed(model);
  const Subscription subscription = window->view->addObserver(feed);
  std::vector<std::optional<std::string>> errorsSeen;
  // Records every value loadError takes, so even a moment's error from the first load would show.
  const Subscription errors = model.loadError.subscribe([&](const auto& error) { errorsSeen.push_back(error); });

  // The first load goes to a closed port and is replaced at once by the second, before it can
  // fail.
  model.load(*Url::parse("https://127.0.0.1:" + std::to_string(closedPort()) + "/first"));
  model.load(app->url("/?second"));
  // Read after the second load, so this is its token.
  const NavigationToken second = *model.navigation.current();
  // ended() covers a finish or a failure of that navigation.
  ASSERT_TRUE(waitUntil([&] { return window->events.ended(second); }));
  test::drain(g_main_context_default());

  EXPECT_TRUE(window->events.didFinish(second));
  EXPECT_EQ(model.navigation.current(), second);
  EXPECT_FALSE(*model.isLoading);
  EXPECT_FALSE(model.loadError->has_value());
  // No error was ever set, not even briefly.
  for (const auto& error : errorsSeen) EXPECT_FALSE(error.has_value()) << "the first load's error was shown: " << *error;
}

TEST_F(WebViewTest, SignInCookieSurvivesARelaunchOnTheSameDataFolder) {
  ASSERT_TRUE(window->loadAndWait(app->url("/signin?id=alice")));
  const auto signedIn = window->call("return [location.pathname, document.getElementById('state').textContent];");
  ASSERT_TRUE(signedIn.succeeded());
  EXPECT_EQ(*signedIn.value, json::array({"/", "Signed in as alice"}));

  // Quit: the view, its context and its store go away.
  window.reset();
  std::string stored;
  for (const auto& entry : std::filesystem::directory_iterator(dataDirectory)) {
    // rfind(..., 0) is a prefix test, so the store's side files that start with the same name are
    // read too.
    if (entry.path().filename().string().rfind("cookies.sqlite", 0) != 0) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    stored.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(stored.find("halvo_session"), std::string::npos) << "the cookie is not in the store's file";

  // Relaunch on the same folder.
  window.emplace(executor, dataDirectory);
  ASSERT_TRUE(window->loadAndWait(app->url("/")));
  const auto again = window->call("return document.getElementById('state').textContent;");
  ASSERT_TRUE(again.succeeded());
  EXPECT_EQ(*again.value, "Signed in as alice");

  // Signing out removes it for the next launch as well.
  ASSERT_TRUE(window->loadAndWait(app->url("/signout")));
  // Reset again so the cleared store is written out before the next launch reads it.
  window.reset();
  window.emplace(executor, dataDirectory);
  ASSERT_TRUE(window->loadAndWait(app->url("/")));
  const auto out = window->call("return document.getElementById('state').textContent;");
  ASSERT_TRUE(out.succeeded());
  EXPECT_EQ(*out.value, "Signed out");
}

TEST_F(WebViewTest, RecorderSeesThePageGlobalsThatNativeScriptsCall) {
  ASSERT_TRUE(window->loadAndWait(app->url("/signin")));
  const auto policy = window->call(
      "return window.__halvoNativeNotificationPolicy();");
  ASSERT_TRUE(policy.succeeded());
  EXPECT_EQ((*policy.value)["identity"], json({{"id", "user-1"}, {"workspaceId", "workspace-1"}}));
  window->view->evaluateJavaScript("window.__halvoOpen({kind: 'message', id: 'm-1'});");

  // evaluateJavaScript does not wait, so the second recorded call is awaited.
  ASSERT_TRUE(waitUntil([&] { return app->calls().size() >= 2; }));
  const auto calls = app->calls();
  EXPECT_EQ(calls[0]["name"], "__halvoNativeNotificationPolicy");
  EXPECT_EQ(calls[1]["name"], "__halvoOpen");
  EXPECT_EQ(calls[1]["args"], json::array({{{"kind", "message"}, {"id", "m-1"}}}));
  // clearCalls empties the record, so a later check sees only calls made after it.
  app->clearCalls();
  EXPECT_TRUE(app->calls().empty());
}

// Answers the page's window.open with a child view that it keeps.
class OpensChildren final : public WebViewPolicyDecider {
 public:
  // Every navigation and new window is allowed, so nothing in this test is blocked by policy.
  void decideNavigationAction(const NavigationAction&, std::unique_ptr<PolicyDecision> decision) override {
    decision->use();
  }
  void decideNewWindowAction(const NavigationAction&, std::unique_ptr<PolicyDecision> decision) override {
    decision->use();
  }
  void decideResponse(const NavigationResponse& response, std::unique_ptr<PolicyDecision> decision) override {
    // Each response is recorded before it is allowed, so the test can read the main page's
    // response.
    responses.push_back(response);
    decision->use();
  }
  std::shared_ptr<WebView> createWebView(const NavigationAction& action,
                                         const std::function<std::shared_ptr<WebView>()>& openChild) override {
    requests.push_back(action);
    // Kept in child so the opened view stays alive after this returns and the test can subscribe
    // to it.
    child = openChild();
    return child;
  }

  std::vector<NavigationResponse> responses;
  std::vector<NavigationAction> requests;
  std::shared_ptr<WebView> child;
};

TEST_F(WebViewTest, DeciderSeesResponsesAndPageOpenedWindows) {
  auto decider = std::make_shared<OpensChildren>();
  window->view->setPolicyDecider(decider);
  ASSERT_TRUE(window->loadAndWait(app->url("/")));
  ASSERT_FALSE(decider->responses.empty());
  const NavigationResponse& main = decider->responses.front();
  // The first response recorded is the main frame's own document.
  EXPECT_TRUE(main.isMainFrameMainResource);
  EXPECT_EQ(main.mimeType, "text/html");
  EXPECT_TRUE(main.canShowMimeType);
  EXPECT_TRUE(main.expectedContentLength.has_value());

  test::ViewEvents childEvents;
  // An empty URL still opens a window; the size given here must reach the child's ready-to-show
  // features.
  window->view->evaluateJavaScript("window.open('', '', 'width=400,height=300');");
  ASSERT_TRUE(waitUntil([&] { return decider->child != nullptr; }));
  // The subscription starts only once the child exists, so only events after creation are seen;
  // the wait below does not depend on earlier ones.
  const Subscription subscription = decider->child->addObserver(childEvents);
  ASSERT_EQ(decider->requests.size(), 1U);
  ASSERT_TRUE(waitUntil([&] { return !childEvents.readyToShowFeatures.empty(); }));
  EXPECT_EQ(childEvents.readyToShowFeatures.front().width, 400);
  EXPECT_EQ(childEvents.readyToShowFeatures.front().height, 300);
}

}  // namespace
}  // namespace halvo
