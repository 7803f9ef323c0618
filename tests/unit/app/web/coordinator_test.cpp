/*
 * Tests the Coordinator, which decides for a web view which navigations, responses, new windows,
 * call windows, file choosers and media requests go ahead. The fixture builds a Coordinator from
 * recording collaborators and attaches it to a FakeWebView that shows the application page. Each
 * test calls a decision method, then reads what the decision objects, the launcher, the
 * call-window host or the counters captured. Most answers arrive before the call returns. Sign-out
 * is the exception: it suspends a Task that the test resumes by hand and then drains through the
 * ManualExecutor. HalvoOrigins is configured from a map of environment variables, so origin trust
 * and the native-bridge switch follow whatever each test sets.
 */
#include "app/web/coordinator.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "base/suspend.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "shared/halvo_origins.h"
#include "support/fake_web_view.h"

namespace halvo {
namespace {

using test::FakeWebView;

// The current web origin is the development origin, https://dev.halvo.example; its auth origin is
// https://auth.dev.halvo.example (a subdomain, so trusted as well) and the step-up origin
// https://auth.halvo.example (not trusted).
constexpr const char* kApp = "https://dev.halvo.example/app";

// none means no decision call has arrived yet; RecordedPermission also uses use and ignore to
// record allow and deny.
enum class Answer { none, use, ignore, download };

// The answer is written through a shared_ptr, so the test can still read it after the decision
// object has been moved into the coordinator and dropped.
struct RecordedDecision final : PolicyDecision {
  explicit RecordedDecision(std::shared_ptr<Answer> answer) : answer(std::move(answer)) {}
  void use() override { *answer = Answer::use; }
  void ignore() override { *answer = Answer::ignore; }
  void download() override { *answer = Answer::download; }
  std::shared_ptr<Answer> answer;
};

// Keeps the absolute string of every URL handed to the default application, in order, so tests can
// check both whether a hand-off happened and how many there were.
struct RecordingLauncher final : UrlLauncher {
  void open(const Url& url) override { opened.push_back(url.absoluteString()); }
  std::vector<std::string> opened;
};

// Stores each completion callback instead of answering it. A test plays the user by calling one
// later, and an empty vector proves that no prompt was shown.
struct RecordingPrompts final : WebPagePrompts {
  void chooseFiles(const FileChooserRequest&, std::function<void(std::optional<std::vector<std::string>>)> done) override {
    fileAnswers.push_back(std::move(done));
  }
  void askMediaCapture(const MediaCaptureRequest&, std::function<void(bool)> done) override {
    mediaAnswers.push_back(std::move(done));
  }
  std::vector<std::function<void(std::optional<std::vector<std::string>>)>> fileAnswers;
  std::vector<std::function<void(bool)>> mediaAnswers;
};

// Both results live behind shared_ptrs, so the copy that make_unique hands to the coordinator
// reports into the same state the test kept a pointer to.
struct RecordedFiles final : FileChooserDecision {
  void choose(const std::vector<std::string>& paths) override { *chosen = paths; }
  void cancel() override { *cancelled = true; }
  std::shared_ptr<std::optional<std::vector<std::string>>> chosen = std::make_shared<std::optional<std::vector<std::string>>>();
  std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
};

// The answer starts as none and stays none until allow or deny is called on any copy, because all
// copies share the pointer.
struct RecordedPermission final : PermissionDecision {
  void allow() override { *answer = Answer::use; }
  void deny() override { *answer = Answer::ignore; }
  std::shared_ptr<Answer> answer = std::make_shared<Answer>(Answer::none);
};

// Allows one call window at a time. Every openPanel request is counted, but while a child exists
// it returns null without running openChild. tearDown counts the teardown and drops the child so
// that a new one can open.
struct FakeCallWindows final : CallWindowHost {
  std::shared_ptr<WebView> openPanel(const std::function<std::shared_ptr<WebView>()>& openChild) override {
    ++opened;
    // Refusing before openChild runs means the opener never makes a second view, so the fixture's
    // children list holds only windows that were actually opened.
    if (child_) return nullptr;
    child_ = openChild();
    return child_;
  }
  std::shared_ptr<WebView> child() const override { return child_; }
  bool isIncoming() const override { return incoming; }
  void tearDown() override {
    ++tornDown;
    child_.reset();
  }
  int opened = 0;
  int tornDown = 0;
  bool incoming = false;

 private:
  std::shared_ptr<WebView> child_;
};

// A sign-out the test finishes by hand.
Task<bool> pendingSignOut(std::shared_ptr<std::vector<Resumer<bool>>> pending) {
  // The callback keeps each Resumer in the shared vector; resuming it with true or false gives the
  // value that co_await returns, which is the sign-out result the coordinator sees.
  auto waiting = suspendUntil<bool>([pending](Resumer<bool> resumer) { pending->push_back(std::move(resumer)); });
  co_return co_await std::move(waiting);
}

// The fixture owns all collaborators as shared_ptrs and shares them with the coordinator. Counters
// and flags are reached through lambdas capturing this, so tests can change ringing between calls.
class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HalvoOrigins is configured through a static call, so each test starts from an empty
    // environment with the native bridge on, whatever an earlier test set.
    configure({});
    // The page URL is set before attaching because frame, file, media and call-window decisions
    // depend on the document the main view currently shows.
    view->page.setUrl(kApp);
    // No bridge is passed. Only trusted origins count as downloadable, and signOut captures the
    // shared vector by value, so every sign-out the coordinator starts is parked there.
    coordinator = Coordinator::make(
        executor, Coordinator::Collaborators{
                      .model = model,
                      .bridge = nullptr,
                      .callWindows = callWindows,
                      .urlLauncher = launcher,
                      .prompts = prompts,
                      .isDownloadable = [](const Url& url) { return HalvoOrigins::isTrusted(url); },
                      .cancelDownloads = [this]() { ++downloadsCancelled; },
                      .navigationDidStart = [this]() { ++navigationStarts; },
                      .pageDidFinish = [this]() { ++pageFinishes; },
                      .signOut = [pending = signOuts]() { return pendingSignOut(pending); },
                      .hasRingingCall = [this]() { return ringing; },
                      .stopIncomingCalls = [this]() { ++callStops; },
                  });
    coordinator->attach(view);
  }

  // std::less<> is the transparent comparator the map type needs to match MapEnvironment's
  // constructor.
  void configure(std::map<std::string, std::string, std::less<>> variables) {
    HalvoOrigins::configure(std::make_shared<MapEnvironment>(std::move(variables)), Bundle::load("/nonexistent-bundle"));
  }

  // EXPECT_TRUE names the text that failed to parse, so a bad literal shows up in the failure
  // output.
  static Url url(const std::string& text) {
    std::optional<Url> parsed = Url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return *parsed;
  }

  // url stays empty when the text does not parse. The default type linkActivated matters because
  // only followed links are sent to the default application.
  static NavigationAction action(const std::string& text, NavigationType type = NavigationType::linkActivated) {
    NavigationAction made;
    made.url = Url::parse(text);
    made.navigationType = type;
    return made;
  }

  // Answer::none comes back when the coordinator has not decided by the time the call returns, as
  // on the sign-out path.
  Answer navigate(const NavigationAction& navigation) {
    auto answer = std::make_shared<Answer>(Answer::none);
    coordinator->decideNavigationAction(navigation, std::make_unique<RecordedDecision>(answer));
    return *answer;
  }

  Answer respond(const NavigationResponse& response) {
    auto answer = std::make_shared<Answer>(Answer::none);
    coordinator->decideResponse(response, std::make_unique<RecordedDecision>(answer));
    return *answer;
  }

  // canShow false pairs a zip MIME type with canShowMimeType false; a length of nullopt models a
  // response with no announced size.
  static NavigationResponse response(const std::string& text, bool mainFrame, bool canShow = true,
                                     std::optional<std::uint64_t> length = std::nullopt) {
    NavigationResponse made;
    made.url = Url::parse(text);
    made.isMainFrameMainResource = mainFrame;
    made.mimeType = canShow ? "text/html" : "application/zip";
    made.canShowMimeType = canShow;
    made.expectedContentLength = length;
    return made;
  }

  // Every child the coordinator asks for is kept, so tests can reach its decider and see that a
  // refused request created none.
  std::shared_ptr<FakeWebView> openChild() {
    auto child = std::make_shared<FakeWebView>();
    children.push_back(child);
    return child;
  }

  // The sign-out tests drain the executor with runUntilIdle, once after starting a sign-out and
  // again after resuming it.
  ManualExecutor executor;
  std::shared_ptr<HalvoWebModel> model = std::make_shared<HalvoWebModel>();
  std::shared_ptr<FakeWebView> view = std::make_shared<FakeWebView>();
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  std::shared_ptr<RecordingPrompts> prompts = std::make_shared<RecordingPrompts>();
  std::shared_ptr<FakeCallWindows> callWindows = std::make_shared<FakeCallWindows>();
  // Holds one Resumer for each sign-out the coordinator has started.
  std::shared_ptr<std::vector<Resumer<bool>>> signOuts = std::make_shared<std::vector<Resumer<bool>>>();
  std::vector<std::shared_ptr<FakeWebView>> children;
  std::shared_ptr<Coordinator> coordinator;
  int downloadsCancelled = 0;
  int navigationStarts = 0;
  int pageFinishes = 0;
  int callStops = 0;
  bool ringing = false;
};

// Attaching makes the coordinator the view's decider and its single observer, and gives the model
// a weak reference to the view plus closures wired to the collaborators.
TEST_F(CoordinatorTest, AttachingTakesTheViewAndGivesTheModelItsClosures) {
  EXPECT_EQ(view->decider.lock(), coordinator);
  EXPECT_EQ(view->observerCount(), 1U);
  EXPECT_EQ(model->webView.lock(), view);
  // clearExports reaches the cancelDownloads collaborator, which raises the counter from 0 to 1.
  model->clearExports();
  EXPECT_EQ(downloadsCancelled, 1);
  // Only a call window in incoming mode is closed.
  model->closeIncomingDisplay();
  EXPECT_EQ(callWindows->tornDown, 0);
  callWindows->incoming = true;
  model->closeIncomingDisplay();
  EXPECT_EQ(callWindows->tornDown, 1);
}

// Before the frame is known: what the main-frame rule or the frame rule admits loads; a followed
// link to anything else goes to its default application and nothing else opens anything.
TEST_F(CoordinatorTest, NavigationActionsBeforeTheFrameIsKnown) {
  // Each case gives a URL, its navigation type, the expected decision and whether exactly one
  // hand-off to the default application should follow.
  struct Case {
    const char* url;
    NavigationType type;
    Answer answer;
    bool opensOutside;
  };
  const Case cases[] = {
      {kApp, NavigationType::linkActivated, Answer::use, false},
      {"https://DEV.Halvo.example/other", NavigationType::other, Answer::use, false},
      {"https://chat.dev.halvo.example/", NavigationType::formSubmitted, Answer::use, false},
      {"https://dev.halvo.example:443/", NavigationType::reload, Answer::use, false},
      {"about:blank", NavigationType::other, Answer::use, false},
      // Sign-in pages: the auth origin's, with or without the trailing slash, and the step-up page.
      {"https://auth.dev.halvo.example/login", NavigationType::formSubmitted, Answer::use, false},
      {"https://auth.dev.halvo.example/login/", NavigationType::linkActivated, Answer::use, false},
      {"https://auth.halvo.example/staff-passkey", NavigationType::other, Answer::use, false},
      // A frame the frame rule allows inside the application.
      {"https://challenges.verify.example/widget", NavigationType::other, Answer::use, false},
      // Everything else: outside for followed links of the four schemes, nowhere otherwise.
      {"https://elsewhere.example/page", NavigationType::linkActivated, Answer::ignore, true},
      {"http://elsewhere.example/", NavigationType::linkActivated, Answer::ignore, true},
      {"HTTPS://elsewhere.example/", NavigationType::linkActivated, Answer::ignore, true},
      {"mailto:someone@example.com", NavigationType::linkActivated, Answer::ignore, true},
      {"tel:+15550100", NavigationType::linkActivated, Answer::ignore, true},
      {"ftp://elsewhere.example/file", NavigationType::linkActivated, Answer::ignore, false},
      {"file:///etc/passwd", NavigationType::linkActivated, Answer::ignore, false},
      {"https://elsewhere.example/redirected", NavigationType::other, Answer::ignore, false},
      {"https://elsewhere.example/posted", NavigationType::formSubmitted, Answer::ignore, false},
      // Near misses of the trusted origin: another port, user information, plain http, a
      // look-alike host, a path outside the auth origin's sign-in pages.
      {"https://dev.halvo.example:8443/", NavigationType::linkActivated, Answer::ignore, true},
      {"https://user@dev.halvo.example/", NavigationType::linkActivated, Answer::ignore, true},
      {"http://dev.halvo.example/", NavigationType::linkActivated, Answer::ignore, true},
      {"https://dev.halvo.example.evil.example/", NavigationType::linkActivated, Answer::ignore, true},
      {"https://auth.halvo.example/settings", NavigationType::linkActivated, Answer::ignore, true},
      {"https://auth.halvo.example/Staff-Passkey", NavigationType::other, Answer::ignore, false},
  };
  // The launcher is cleared before each case, so opensOutside is judged on that case alone.
  for (const Case& c : cases) {
    launcher->opened.clear();
    EXPECT_EQ(navigate(action(c.url, c.type)), c.answer) << c.url;
    EXPECT_EQ(launcher->opened.size(), c.opensOutside ? 1U : 0U) << c.url;
  }
  // None of these URLs, the sign-in pages included, starts the native sign-out.
  EXPECT_TRUE(signOuts->empty());
}

// A default NavigationAction carries no URL.
TEST_F(CoordinatorTest, ANavigationWithoutAUrlIsCancelled) {
  NavigationAction none;
  EXPECT_EQ(navigate(none), Answer::ignore);
}

// At the answer the frame is known and its own rule applies.
TEST_F(CoordinatorTest, ResponsesAreJudgedByTheRuleOfTheirFrame) {
  // A response knows whether it belongs to the main frame, so each case picks the main-frame rule
  // or the frame rule; blob URLs count only when their inner origin is exactly the web origin.
  struct Case {
    const char* url;
    bool mainFrame;
    Answer answer;
  };
  const Case cases[] = {
      {kApp, true, Answer::use},
      {"https://auth.dev.halvo.example/otp-verification", true, Answer::use},
      {"about:blank", true, Answer::use},
      // The challenge provider may fill a frame, never the main frame.
      {"https://challenges.verify.example/widget", true, Answer::ignore},
      {"https://challenges.verify.example/widget", false, Answer::use},
      {"https://challenges.verify.example:8443/widget", false, Answer::ignore},
      {"about:srcdoc", false, Answer::use},
      {"https://dev.halvo.example/embedded", false, Answer::use},
      {"blob:https://dev.halvo.example/4f1c", false, Answer::use},
      {"blob:https://chat.dev.halvo.example/4f1c", false, Answer::ignore},
      // A sign-in page is the main frame's, not a frame's.
      {"https://auth.halvo.example/staff-passkey", false, Answer::ignore},
      {"https://elsewhere.example/", false, Answer::ignore},
      {"https://elsewhere.example/", true, Answer::ignore},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(respond(response(c.url, c.mainFrame)), c.answer) << c.url << (c.mainFrame ? " main" : " frame");
  }
}

// What only one of the two rules admits loads until its answer tells the frame. A followed link
// that turns out to be the main frame's and that only a frame may load goes to the browser then,
// like every followed link that leaves the web application; nothing else opens anything.
TEST_F(CoordinatorTest, TheAnswerDecidesWhatOnlyOneRuleAdmits) {
  // Each URL passes one of the two rules when the action is decided. The response then reveals the
  // frame, and a followed link that only a frame could load is handed off at that point.
  struct Case {
    const char* name;
    const char* url;
    NavigationType type;
    bool mainFrame;
    Answer answer;
    bool opensOutside;
  };
  const Case cases[] = {
      {"followed to the challenge, main frame", "https://challenges.verify.example/privacy",
       NavigationType::linkActivated, true, Answer::ignore, true},
      {"followed to the challenge, in a frame", "https://challenges.verify.example/privacy",
       NavigationType::linkActivated, false, Answer::use, false},
      {"the challenge by a script, main frame", "https://challenges.verify.example/widget", NavigationType::other,
       true, Answer::ignore, false},
      {"followed to a blob, main frame", "blob:https://dev.halvo.example/4f1c", NavigationType::linkActivated, true,
       Answer::ignore, false},
      {"followed to the step-up page, in a frame", "https://auth.halvo.example/staff-passkey",
       NavigationType::linkActivated, false, Answer::ignore, false},
      {"followed to the step-up page, main frame", "https://auth.halvo.example/staff-passkey",
       NavigationType::linkActivated, true, Answer::use, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher->opened.clear();
    // At action time the frame is unknown, so a URL that either rule admits is allowed, and
    // nothing may open outside yet.
    ASSERT_EQ(navigate(action(c.url, c.type)), Answer::use);
    EXPECT_TRUE(launcher->opened.empty()) << "opened before the frame was known";
    EXPECT_EQ(respond(response(c.url, c.mainFrame)), c.answer);
    // Only the first case hands its URL to the launcher, exactly once, at the response.
    EXPECT_EQ(launcher->opened, c.opensOutside ? std::vector<std::string>{c.url} : std::vector<std::string>{});
    // One link, one hand-off: another answer for the same URL opens nothing more.
    EXPECT_EQ(respond(response(c.url, c.mainFrame)), c.answer);
    EXPECT_EQ(launcher->opened.size(), c.opensOutside ? 1U : 0U);
  }
}

// The frame rule also checks the document the view shows. A foreign page may not host the
// challenge, but the trusted step-up page may.
TEST_F(CoordinatorTest, FramesLoadOnlyInsideADocumentOfTheApplication) {
  // elsewhere.example is not trusted, so its frames are refused even for the challenge provider.
  view->page.setUrl("https://elsewhere.example/");
  EXPECT_EQ(respond(response("https://challenges.verify.example/widget", false)), Answer::ignore);
  // A sign-in page may hold the challenge.
  view->page.setUrl("https://auth.halvo.example/staff-passkey");
  EXPECT_EQ(respond(response("https://challenges.verify.example/widget", false)), Answer::use);
}

// A response the view cannot show becomes a download when it comes from a downloadable URL and is
// not announced larger than 50 MiB.
TEST_F(CoordinatorTest, UndisplayableResponsesWithinTheLimitBecomeDownloads) {
  // The limit is inclusive. At kDownloadLimit bytes the response is a download; one byte more
  // falls back to the main-frame rule, which allows the trusted URL.
  struct Case {
    const char* url;
    bool canShow;
    std::optional<std::uint64_t> length;
    Answer answer;
  };
  const Case cases[] = {
      {"https://dev.halvo.example/files/report.zip", false, std::nullopt, Answer::download},
      {"https://dev.halvo.example/files/report.zip", false, 0, Answer::download},
      {"https://dev.halvo.example/files/report.zip", false, Coordinator::kDownloadLimit, Answer::download},
      {"https://dev.halvo.example/files/report.zip", false, Coordinator::kDownloadLimit + 1, Answer::use},
      {"https://dev.halvo.example/files/report.zip", true, std::nullopt, Answer::use},
      // Not downloadable: the main frame's own rule decides.
      {"https://auth.halvo.example/staff-passkey", false, std::nullopt, Answer::use},
      {"https://elsewhere.example/report.zip", false, std::nullopt, Answer::ignore},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(respond(response(c.url, true, c.canShow, c.length)), c.answer)
        << c.url << " " << c.length.value_or(0);
  }
  // 52'428'800 is 50 × 1024 × 1024 bytes, the 50 MiB named in the test's comment.
  EXPECT_EQ(Coordinator::kDownloadLimit, 52'428'800U);
}

// A new-window request is always refused as a window. The application's own URL is loaded in the
// main view instead, and a foreign URL goes to the launcher.
TEST_F(CoordinatorTest, ARedirectedNewWindowOfTheApplicationLoadsInTheMainView) {
  auto answer = std::make_shared<Answer>(Answer::none);
  coordinator->decideNewWindowAction(action("https://dev.halvo.example/thread/7"),
                                     std::make_unique<RecordedDecision>(answer));
  EXPECT_EQ(*answer, Answer::ignore);
  ASSERT_EQ(view->loads.size(), 1U);
  EXPECT_EQ(view->loads[0].absoluteString(), "https://dev.halvo.example/thread/7");

  coordinator->decideNewWindowAction(action("https://elsewhere.example/"), std::make_unique<RecordedDecision>(answer));
  EXPECT_EQ(*answer, Answer::ignore);
  EXPECT_EQ(launcher->opened, std::vector<std::string>{"https://elsewhere.example/"});
}

// The sign-out page on the auth origin waits for the native sign-out, with or without its trailing
// slash, and goes on only when the sign-out succeeded.
TEST_F(CoordinatorTest, TheSignOutPageWaitsForTheNativeSignOut) {
  // Covers both results for the logout path with and without its trailing slash; only a successful
  // sign-out lets the page load.
  struct Case {
    const char* url;
    bool signedOut;
    Answer answer;
  };
  const Case cases[] = {
      {"https://auth.dev.halvo.example/logout", true, Answer::use},
      {"https://auth.dev.halvo.example/logout/", true, Answer::use},
      {"https://auth.dev.halvo.example/logout", false, Answer::ignore},
      {"https://auth.dev.halvo.example/logout/", false, Answer::ignore},
  };
  for (const Case& c : cases) {
    signOuts->clear();
    auto answer = std::make_shared<Answer>(Answer::none);
    coordinator->decideNavigationAction(action(c.url), std::make_unique<RecordedDecision>(answer));
    // Draining runs the decision's task until it suspends in the sign-out, leaving exactly one
    // Resumer and no answer yet.
    executor.runUntilIdle();
    ASSERT_EQ(signOuts->size(), 1U) << c.url;
    EXPECT_EQ(*answer, Answer::none) << c.url;
    (*signOuts)[0].resume(c.signedOut);
    // Once resumed, the task finishes and answers use or ignore according to the sign-out result.
    executor.runUntilIdle();
    EXPECT_EQ(*answer, c.answer) << c.url;
  }
}

// Each URL differs from the waiting page in one respect: the origin, a doubled slash, the letter
// case of the path, or user information. None of them starts a sign-out.
TEST_F(CoordinatorTest, OtherLogoutPagesDoNotWait) {
  for (const char* text : {"https://dev.halvo.example/logout", "https://auth.dev.halvo.example/logout//",
                           "https://auth.dev.halvo.example/Logout", "https://user@auth.dev.halvo.example/logout"}) {
    navigate(action(text));
    executor.runUntilIdle();
  }
  EXPECT_TRUE(signOuts->empty());
  // The logout path on the web origin itself is answered at once and allowed.
  EXPECT_EQ(navigate(action("https://dev.halvo.example/logout")), Answer::use);
}

TEST_F(CoordinatorTest, ASignOutThatFailsToRunKeepsThePage) {
  // This coordinator has only a model and a sign-out that throws when called, so the test shows
  // that a failed start is answered with ignore instead of leaving the decision open.
  auto failing = Coordinator::make(
      executor, Coordinator::Collaborators{.model = model,
                                           .signOut = []() -> Task<bool> { throw std::runtime_error("no session"); }});
  auto answer = std::make_shared<Answer>(Answer::none);
  failing->decideNavigationAction(action("https://auth.dev.halvo.example/logout"),
                                  std::make_unique<RecordedDecision>(answer));
  executor.runUntilIdle();
  EXPECT_EQ(*answer, Answer::ignore);
}

// With the application shown and native integration on, an about:blank window request goes through
// the call-window host. The host's child gets its own decider, distinct from the coordinator.
TEST_F(CoordinatorTest, APageOfTheApplicationOpensOneCallWindowWithNativeIntegration) {
  NavigationAction blank = action("about:blank", NavigationType::other);
  const auto opener = [this]() -> std::shared_ptr<WebView> { return openChild(); };
  std::shared_ptr<WebView> child = coordinator->createWebView(blank, opener);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child, children.at(0));
  // The child is driven by childDecider, not by the coordinator, so it follows the call-window
  // rules.
  EXPECT_EQ(children[0]->decider.lock(), coordinator->childDecider());
  // A second one while the first is open gets nothing.
  EXPECT_EQ(coordinator->createWebView(NavigationAction{}, opener), nullptr);

  // The call child keeps to about:blank and sends followed links outside.
  auto answer = std::make_shared<Answer>(Answer::none);
  auto childDecider = children[0]->decider.lock();
  childDecider->decideNavigationAction(action("about:blank", NavigationType::other),
                                       std::make_unique<RecordedDecision>(answer));
  EXPECT_EQ(*answer, Answer::use);
  childDecider->decideNavigationAction(action(kApp), std::make_unique<RecordedDecision>(answer));
  EXPECT_EQ(*answer, Answer::ignore);
  // Even the application's own URL is refused inside the call child and handed to the default
  // application.
  EXPECT_EQ(launcher->opened, std::vector<std::string>{kApp});
  // The call child cannot open windows of its own.
  EXPECT_EQ(childDecider->createWebView(blank, opener), nullptr);

  // The child closing itself tears the window down.
  children[0]->tell([](WebViewObserver& observer) { observer.didClose(); });
  EXPECT_EQ(callWindows->tornDown, 1);
}

// Three separate refusals: a ringing call, a main view showing a page outside the application, and
// the native bridge switched off by the value "0".
TEST_F(CoordinatorTest, NoCallWindowWhileACallRingsOrOutsideTheApplicationOrWithoutIntegration) {
  const auto opener = [this]() -> std::shared_ptr<WebView> { return openChild(); };
  const NavigationAction blank = action("about:blank", NavigationType::other);
  ringing = true;
  EXPECT_EQ(coordinator->createWebView(blank, opener), nullptr);
  ringing = false;
  view->page.setUrl("https://auth.halvo.example/staff-passkey");
  EXPECT_EQ(coordinator->createWebView(blank, opener), nullptr);
  view->page.setUrl(kApp);
  configure({{"HALVO_NATIVE_BRIDGE", "0"}});
  EXPECT_EQ(coordinator->createWebView(blank, opener), nullptr);
  EXPECT_TRUE(children.empty());
  // The host's openPanel is never reached, so each refusal happens before the host is asked.
  EXPECT_EQ(callWindows->opened, 0);
}

// A window for a trusted page loads in the main view; a foreign https page is handed off even
// without a followed link; other schemes such as javascript are dropped.
TEST_F(CoordinatorTest, WindowsForPagesLoadInTheMainViewOrGoOutside) {
  const auto opener = [this]() -> std::shared_ptr<WebView> { return openChild(); };
  EXPECT_EQ(coordinator->createWebView(action("https://auth.dev.halvo.example/login"), opener), nullptr);
  // Outside regardless of the navigation type, but only for the four schemes.
  EXPECT_EQ(coordinator->createWebView(action("https://elsewhere.example/", NavigationType::other), opener), nullptr);
  EXPECT_EQ(coordinator->createWebView(action("javascript:alert(1)", NavigationType::other), opener), nullptr);
  ASSERT_EQ(view->loads.size(), 1U);
  EXPECT_EQ(view->loads[0].absoluteString(), "https://auth.dev.halvo.example/login");
  EXPECT_EQ(launcher->opened, std::vector<std::string>{"https://elsewhere.example/"});
  EXPECT_TRUE(children.empty());
}

// Files and capture are offered only to a main view that shows the application, and then only
// through the user's own answer.
TEST_F(CoordinatorTest, FileAndMediaRequestsAskOnlyForTheApplication) {
  // Each of these documents is outside the application, whether by host, by being the step-up
  // page, or by port, so requests are refused without asking the user.
  for (const char* document : {"https://elsewhere.example/", "https://auth.halvo.example/staff-passkey",
                               "https://dev.halvo.example:8443/"}) {
    view->page.setUrl(document);
    // The test keeps the shared pointers before the object is copied into the coordinator, because
    // the copy is what gets answered.
    RecordedFiles files;
    auto filesCancelled = files.cancelled;
    coordinator->runFileChooser(FileChooserRequest{}, std::make_unique<RecordedFiles>(files));
    EXPECT_TRUE(*filesCancelled) << document;
    RecordedPermission permission;
    auto permissionAnswer = permission.answer;
    coordinator->decideMediaCapture(MediaCaptureRequest{.audio = true}, std::make_unique<RecordedPermission>(permission));
    EXPECT_EQ(*permissionAnswer, Answer::ignore) << document;
  }
  EXPECT_TRUE(prompts->fileAnswers.empty());
  EXPECT_TRUE(prompts->mediaAnswers.empty());

  view->page.setUrl(kApp);
  RecordedFiles files;
  auto chosen = files.chosen;
  coordinator->runFileChooser(FileChooserRequest{.allowsMultipleSelection = true},
                              std::make_unique<RecordedFiles>(files));
  ASSERT_EQ(prompts->fileAnswers.size(), 1U);
  // Calling the stored callback plays the user's choice, and the coordinator passes the chosen
  // paths on to the decision.
  prompts->fileAnswers[0](std::vector<std::string>{"/home/user/a.png"});
  EXPECT_EQ(*chosen, std::vector<std::string>{"/home/user/a.png"});

  // Each round adds one prompt, and back() answers the newest one with the allowed value being
  // tried.
  for (const bool allowed : {true, false}) {
    RecordedPermission permission;
    auto permissionAnswer = permission.answer;
    coordinator->decideMediaCapture(MediaCaptureRequest{.video = true}, std::make_unique<RecordedPermission>(permission));
    prompts->mediaAnswers.back()(allowed);
    EXPECT_EQ(*permissionAnswer, allowed ? Answer::use : Answer::ignore);
  }
}

// The model's loading state follows only the latest navigation token. Failures of superseded
// navigations are ignored, and a cancelled failure clears loading without recording an error.
TEST_F(CoordinatorTest, CurrentNavigationsKeepTheLoadingState) {
  const NavigationToken first = view->newToken();
  view->tell([&](WebViewObserver& observer) { observer.didStartNavigation(first); });
  EXPECT_TRUE(*model->isLoading);
  EXPECT_EQ(navigationStarts, 1);
  // Starting a navigation stops incoming calls and tears down the call window, one each for this
  // first start.
  EXPECT_EQ(callStops, 1);
  EXPECT_EQ(callWindows->tornDown, 1);

  // A superseded navigation's failure changes nothing.
  const NavigationToken second = view->newToken();
  view->tell([&](WebViewObserver& observer) { observer.didStartNavigation(second); });
  view->tell([&](WebViewObserver& observer) {
    observer.didFailNavigation(first, NavigationError{NavigationError::Kind::other, "gone"});
  });
  EXPECT_EQ(*model->loadError, std::nullopt);
  EXPECT_TRUE(*model->isLoading);

  view->tell([&](WebViewObserver& observer) { observer.didFinishNavigation(second); });
  EXPECT_FALSE(*model->isLoading);
  EXPECT_EQ(pageFinishes, 1);

  const NavigationToken third = view->newToken();
  view->tell([&](WebViewObserver& observer) { observer.didStartNavigation(third); });
  view->tell([&](WebViewObserver& observer) {
    observer.didFailNavigation(third, NavigationError{NavigationError::Kind::cancelled, "cancelled"});
  });
  // Cancelled: the page it would have replaced stays, usable, and its call window with it.
  EXPECT_EQ(*model->loadError, std::nullopt);
  EXPECT_FALSE(*model->isLoading);
  // Three starts so far (first, second, third), each tearing the window down once; the cancelled
  // failure adds none.
  EXPECT_EQ(callWindows->tornDown, 3);
  EXPECT_EQ(pageFinishes, 1);
  // A later failure of the same current token that is not a cancellation does record its message.
  view->tell([&](WebViewObserver& observer) {
    observer.didFailNavigation(third, NavigationError{NavigationError::Kind::other, "Could not connect"});
  });
  EXPECT_EQ(*model->loadError, std::optional<std::string>("Could not connect"));
  EXPECT_FALSE(*model->isLoading);
  EXPECT_EQ(pageFinishes, 1);
}

// A crashed web process sets the reload-needed text and stops loading without loading or reloading
// anything, so the view's load count stays what it was after model->load.
TEST_F(CoordinatorTest, ALostWebProcessAsksForAReconnectWithoutReloading) {
  model->load(url(kApp));
  const std::size_t loads = view->loads.size();
  view->tell([](WebViewObserver& observer) { observer.webProcessDidTerminate(WebProcessTermination::crashed); });
  EXPECT_EQ(*model->loadError, std::optional<std::string>(HalvoWebModel::kReloadNeededText));
  EXPECT_FALSE(*model->isLoading);
  EXPECT_EQ(callWindows->tornDown, 1);
  EXPECT_EQ(view->loads.size(), loads);
  EXPECT_EQ(view->reloads, 0);
}

}  // namespace
}  // namespace halvo
