/*
 * Checks HalvoWebModel, which drives a web view (a FakeWebView here) and holds the current
 * navigation, the loading flag, the load error text, the unread count and a pending open-target
 * script. The fixture hands the view to a webView that can expire and subscribes to isLoading to
 * record every change. Tests feed navigation events by token and check two things. Only events of
 * the current navigation change state, and the pending script runs only on a page that has
 * finished loading and is trusted.
 */
#include "app/web/halvo_web_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/environment.h"
#include "shared/halvo_origins.h"
#include "support/fake_web_view.h"

namespace halvo {
namespace {

using Kind = NavigationError::Kind;
using test::FakeWebView;

// The current web origin is the development origin, https://dev.halvo.example.
constexpr const char* kTrusted = "https://dev.halvo.example/app";
constexpr const char* kUntrusted = "https://elsewhere.example/";

class HalvoWebModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty environment and a missing bundle leave the development origin current, which
    // decides what counts as trusted below.
    HalvoOrigins::configure(std::make_shared<MapEnvironment>(), Bundle::load("/nonexistent-bundle"));
    model.webView = view;
    // Kept in a member so the subscription lives as long as the fixture.
    loadingSeen = model.isLoading.subscribe([this](bool loading) { loadingChanges.push_back(loading); });
  }

  // Dereferences without a check, so only text known to parse may be passed.
  Url url(const char* text) { return *Url::parse(text); }

  HalvoWebModel model;
  std::shared_ptr<FakeWebView> view = std::make_shared<FakeWebView>();
  std::vector<bool> loadingChanges;
  Subscription loadingSeen;
};

TEST_F(HalvoWebModelTest, StartsEmpty) {
  const HalvoWebModel fresh;
  EXPECT_FALSE(*fresh.isLoading);
  EXPECT_EQ(fresh.unreadCount(), 0);
  EXPECT_EQ(*fresh.loadError, std::nullopt);
  EXPECT_EQ(fresh.pendingOpenScript, std::nullopt);
  EXPECT_EQ(fresh.navigation.current(), std::nullopt);
  // webView holds no view until one is assigned.
  EXPECT_TRUE(fresh.webView.expired());
}

// load clears an earlier error, sets loading, and makes the token returned by the view current
// before any start event arrives.
TEST_F(HalvoWebModelTest, LoadClearsTheErrorStartsLoadingAndMakesTheLoadCurrent) {
  model.loadError = std::string("Could not connect");
  model.load(url(kTrusted));
  ASSERT_EQ(view->loads.size(), 1U);
  EXPECT_EQ(view->loads[0].absoluteString(), kTrusted);
  EXPECT_EQ(*model.loadError, std::nullopt);
  EXPECT_TRUE(*model.isLoading);
  EXPECT_EQ(model.navigation.current(), view->loadTokens[0]);
}

// Without a live view, load leaves everything as it was: the error is kept, loading stays unset,
// and nothing becomes current.
TEST_F(HalvoWebModelTest, LoadWithoutAWebViewDoesNothing) {
  model.webView.reset();
  model.loadError = std::string("Could not connect");
  model.load(url(kTrusted));
  EXPECT_EQ(*model.loadError, "Could not connect");
  EXPECT_FALSE(*model.isLoading);
  EXPECT_EQ(model.navigation.current(), std::nullopt);

  // A view that went away counts as none.
  auto gone = std::make_shared<FakeWebView>();
  // Dropping the only strong reference right after assigning leaves webView expired, which load
  // treats like having no view.
  model.webView = gone;
  gone.reset();
  model.load(url(kTrusted));
  EXPECT_FALSE(*model.isLoading);
}

// setUnreadCount takes a 64-bit value and clamps it to 0 through 99,999. Observers hear every set,
// even when the held value does not change, as the repeated 0 and 99,999 show.
TEST_F(HalvoWebModelTest, UnreadCountStaysWithinItsRange) {
  std::vector<int> told;
  const Subscription seen = model.observeUnreadCount([&](int count) { told.push_back(count); });
  const struct {
    std::int64_t given;
    int held;
  } cases[] = {{7, 7}, {0, 0}, {-1, 0}, {-5'000'000'000, 0}, {99'999, 99'999}, {100'000, 99'999}, {5'000'000'000, 99'999}};
  for (const auto& c : cases) {
    model.setUnreadCount(c.given);
    EXPECT_EQ(model.unreadCount(), c.held) << c.given;
  }
  EXPECT_EQ(told, (std::vector<int>{7, 0, 0, 0, 99'999, 99'999, 99'999}));
}

// The script waits while the load is running. The finish of the current navigation runs it once
// and clears it.
TEST_F(HalvoWebModelTest, PendingScriptRunsOnceAfterTheLoadFinishesOnATrustedPage) {
  model.load(url(kTrusted));
  const NavigationToken loading = view->loadTokens[0];
  view->page.setUrl(kTrusted);
  model.pendingOpenScript = "open('m-1')";
  model.flushPendingOpenScript();
  EXPECT_TRUE(view->evaluated.empty()) << "ran while the page was loading";

  // Both events carry the load's own token, so both count as current.
  EXPECT_TRUE(model.navigationStarted(loading));
  EXPECT_TRUE(model.navigationFinished(loading));
  EXPECT_EQ(view->evaluated, std::vector<std::string>{"open('m-1')"});
  EXPECT_EQ(model.pendingOpenScript, std::nullopt);

  // Run once: another finish has nothing left to run.
  model.flushPendingOpenScript();
  EXPECT_EQ(view->evaluated.size(), 1U);
}

// Each case lacks exactly one requirement: a live view, a page URL, a trusted URL, or a finished
// load. The look-alike host only starts with the trusted host, and it is refused.
TEST_F(HalvoWebModelTest, PendingScriptStaysQueuedUntilEveryRequirementHolds) {
  const struct {
    const char* name;
    std::optional<const char*> pageUrl;
    bool loading;
    bool withView;
  } cases[] = {
      {"no web view", kTrusted, false, false},
      {"no URL", std::nullopt, false, true},
      {"untrusted URL", kUntrusted, false, true},
      {"trusted look-alike host", "https://dev.halvo.example.evil.example/", false, true},
      {"still loading", kTrusted, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HalvoWebModel fresh;
    auto page = std::make_shared<FakeWebView>();
    if (c.pageUrl) page->page.setUrl(*c.pageUrl);
    if (c.withView) fresh.webView = page;
    fresh.isLoading = c.loading;
    fresh.pendingOpenScript = "open('m-1')";
    fresh.flushPendingOpenScript();
    EXPECT_TRUE(page->evaluated.empty());
    EXPECT_EQ(fresh.pendingOpenScript, "open('m-1')");
  }
  // With nothing waiting there is nothing to run.
  view->page.setUrl(kTrusted);
  model.flushPendingOpenScript();
  EXPECT_TRUE(view->evaluated.empty());
}

// Only one script waits at a time. Assigning a new one drops the first, so the trusted page runs
// just the second.
TEST_F(HalvoWebModelTest, ANewerOpenScriptReplacesAWaitingOne) {
  view->page.setUrl(kUntrusted);
  model.pendingOpenScript = "open('first')";
  model.flushPendingOpenScript();
  model.pendingOpenScript = "open('second')";
  view->page.setUrl(kTrusted);
  model.flushPendingOpenScript();
  EXPECT_EQ(view->evaluated, std::vector<std::string>{"open('second')"});
}

// A start event the page reports without load still becomes current and clears the error.
// loadingChanges records only true then false, so each change is published once.
TEST_F(HalvoWebModelTest, StartAndFinishOfTheCurrentNavigationDriveLoadingAndTheOfflineText) {
  const NavigationToken pageStarted = view->newToken();
  model.loadError = std::string("Could not connect");
  EXPECT_TRUE(model.navigationStarted(pageStarted));
  EXPECT_TRUE(*model.isLoading);
  EXPECT_EQ(*model.loadError, std::nullopt);
  EXPECT_EQ(model.navigation.current(), pageStarted);

  EXPECT_TRUE(model.navigationFinished(pageStarted));
  EXPECT_FALSE(*model.isLoading);
  EXPECT_EQ(loadingChanges, (std::vector<bool>{true, false}));
}

TEST_F(HalvoWebModelTest, EventsOfReplacedNavigationsChangeNothing) {
  model.load(url(kTrusted));
  const NavigationToken first = view->loadTokens[0];
  model.load(url("https://dev.halvo.example/second"));
  const NavigationToken second = view->loadTokens[1];

  // A replaced token never becomes current again. Its failures (repeated, or cancelled) and its
  // finish all return false and leave loading and the error as they were.
  EXPECT_FALSE(model.navigationStarted(first)) << "a replaced navigation never becomes current again";
  EXPECT_EQ(model.navigation.current(), second);
  EXPECT_FALSE(model.navigationFailed(first, {Kind::other, "Could not connect"}));
  EXPECT_FALSE(model.navigationFailed(first, {Kind::other, "Could not connect"}));
  EXPECT_FALSE(model.navigationFailed(first, {Kind::cancelled, "Load cancelled"}));
  EXPECT_FALSE(model.navigationFinished(first));
  EXPECT_TRUE(*model.isLoading);
  EXPECT_EQ(*model.loadError, std::nullopt);

  EXPECT_TRUE(model.navigationStarted(second));
  EXPECT_TRUE(model.navigationFinished(second));
  EXPECT_FALSE(*model.isLoading);
  EXPECT_EQ(*model.loadError, std::nullopt);
}

// Every end of the current navigation ends loading. Only a reportable failure shows a text; a
// load that was cancelled, or interrupted by the answer's policy (refused, or turned into a
// download), leaves the page where it was, usable, and a waiting open-target script runs on it.
TEST_F(HalvoWebModelTest, OnlyReportableFailuresBecomeTheOfflineText) {
  const struct {
    const char* name;
    Kind kind;
    std::optional<std::string> shown;
  } cases[] = {
      {"unreachable", Kind::other, "Could not connect: Connection refused"},
      {"timed out", Kind::timedOut, "The request timed out."},
      {"cancelled", Kind::cancelled, std::nullopt},
      {"interrupted by policy", Kind::interruptedByPolicy, std::nullopt},
  };
  // Each case loads a fresh model on a trusted page whose script is waiting. The return of
  // navigationFailed says whether a text was shown, and that text is exactly the failure's
  // message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HalvoWebModel fresh;
    auto page = std::make_shared<FakeWebView>();
    page->page.setUrl(kTrusted);
    fresh.webView = page;
    fresh.load(url(kTrusted));
    fresh.pendingOpenScript = "open('m-1')";
    fresh.flushPendingOpenScript();
    ASSERT_TRUE(page->evaluated.empty()) << "the script waits while the page loads";

    // Kinds that never show a text still need a message; it must never reach loadError.
    const std::string message = c.shown.value_or("Load cancelled");
    EXPECT_EQ(fresh.navigationFailed(page->loadTokens[0], {c.kind, message}), c.shown.has_value());
    EXPECT_EQ(*fresh.loadError, c.shown);
    EXPECT_FALSE(*fresh.isLoading);
    EXPECT_EQ(page->evaluated, c.shown ? std::vector<std::string>{} : std::vector<std::string>{"open('m-1')"});

    // Later open-target scripts run at once on the page that stayed.
    if (!c.shown) {
      fresh.pendingOpenScript = "open('m-2')";
      fresh.flushPendingOpenScript();
      EXPECT_EQ(page->evaluated, (std::vector<std::string>{"open('m-1')", "open('m-2')"}));
    }
  }
}

// A terminated web process stops loading and shows the reconnect text. The next load clears that
// text like any other error.
TEST_F(HalvoWebModelTest, AnEndedWebProcessAsksForAReconnect) {
  model.load(url(kTrusted));
  model.webProcessTerminated();
  EXPECT_FALSE(*model.isLoading);
  EXPECT_EQ(*model.loadError, "Halvo needs to reload. Choose Reconnect to continue.");
  // "Reconnect" loads again, which clears it.
  model.load(url(kTrusted));
  EXPECT_EQ(*model.loadError, std::nullopt);
}

}  // namespace
}  // namespace halvo
