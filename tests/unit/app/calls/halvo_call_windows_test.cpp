/*
 * Tests for HalvoCallWindows, which puts at most one call page, opened by the main view's
 * window.open, into a native panel. FakeCallPanelHost stands in for the window system and makes
 * FakeCallPanels that write into shared PanelRecords, so results stay readable after a panel is
 * destroyed. A ManualExecutor shows that torn-down objects are freed only on a later turn of the
 * loop. The fixture opens the child through openPanel and drives it by telling its observers
 * readyToShow and titleDidChange, covering size, placement across screens, titles, incoming-call
 * mode, teardown from either side and late events.
 */
#include "app/calls/halvo_call_windows.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "support/fake_web_view.h"

namespace halvo {
namespace {

using test::FakeWebView;

// The window manager's title bar, which the frame has and the content has not.
constexpr int kTitleBar = 30;

// What one panel was asked to do, kept after the panel itself is gone.
struct PanelRecord {
  const WebView* child = nullptr;
  PanelSize made;
  // Kept so a test can fire the panel's close action itself, including from a panel whose window
  // was already torn down.
  CallPanelHost::Actions actions;
  std::string title = "Halvo call";
  CallPanelLevel level = CallPanelLevel::floating;
  // The top-left before any move; with no screens to place on, the panel is expected to stay here.
  PanelPoint topLeft{100, 100};
  // Content size without the title bar; it starts at made and changes only through setContentSize.
  PanelSize content;
  std::vector<PanelPoint> moves;
  int orderFronts = 0;
  bool attention = false;
  int attentionRequests = 0;
  bool closed = false;
  bool destroyed = false;
};

class FakeCallPanel final : public CallPanelWindow {
 public:
  explicit FakeCallPanel(std::shared_ptr<PanelRecord> record) : record_(std::move(record)) {}
  ~FakeCallPanel() override { record_->destroyed = true; }

  void setTitle(const std::string& title) override { record_->title = title; }
  void setLevel(CallPanelLevel level) override { record_->level = level; }
  // The frame is the content rectangle at the recorded top-left, made kTitleBar taller.
  PanelRect frame() const override {
    return PanelRect{record_->topLeft.x, record_->topLeft.y, record_->content.width,
                     record_->content.height + kTitleBar};
  }
  PanelSize contentSize() const override { return record_->content; }
  void setContentSize(PanelSize size) override { record_->content = size; }
  void moveTo(PanelPoint point) override {
    record_->topLeft = point;
    record_->moves.push_back(point);
  }
  void orderFront() override { ++record_->orderFronts; }
  void requestAttention() override {
    record_->attention = true;
    ++record_->attentionRequests;
  }
  void cancelAttention() override { record_->attention = false; }
  void close() override { record_->closed = true; }

 private:
  std::shared_ptr<PanelRecord> record_;
};

class FakeCallPanelHost final : public CallPanelHost {
 public:
  // Starts the content at the requested size, so a later setContentSize shows up as a difference
  // from made.
  std::unique_ptr<CallPanelWindow> makePanel(WebView& child, PanelSize size, Actions actions) override {
    auto record = std::make_shared<PanelRecord>();
    record->child = &child;
    record->made = size;
    record->content = size;
    record->actions = std::move(actions);
    panels.push_back(record);
    return std::make_unique<FakeCallPanel>(record);
  }
  std::vector<PanelScreen> screens() const override { return screenList; }
  std::optional<std::size_t> mainScreen() const override { return main; }
  std::optional<std::size_t> screenOf(const WebView& view) const override {
    // Only the view set as opener reports a screen, and only the one openerScreen names; any other
    // view reports none.
    return &view == opener ? openerScreen : std::nullopt;
  }
  std::optional<PanelPoint> pointer() const override { return pointerAt; }
  bool applicationIsActive() const override { return active; }

  std::vector<std::shared_ptr<PanelRecord>> panels;
  // Two screens side by side, the second with a dock along its top.
  std::vector<PanelScreen> screenList{{{0, 0, 1280, 800}, {0, 0, 1280, 800}},
                                      {{1280, 0, 1920, 1080}, {1280, 40, 1920, 1040}}};
  std::optional<std::size_t> main = 0;
  const WebView* opener = nullptr;
  std::optional<std::size_t> openerScreen;
  std::optional<PanelPoint> pointerAt;
  bool active = true;
};

// Its decisions are simply dropped; it serves only as an identity that the child's decider is
// compared against.
class NoDecisions final : public WebViewPolicyDecider {
 public:
  void decideNavigationAction(const NavigationAction&, std::unique_ptr<PolicyDecision>) override {}
  void decideNewWindowAction(const NavigationAction&, std::unique_ptr<PolicyDecision>) override {}
  void decideResponse(const NavigationResponse&, std::unique_ptr<PolicyDecision>) override {}
  std::shared_ptr<WebView> createWebView(const NavigationAction&,
                                         const std::function<std::shared_ptr<WebView>()>&) override {
    return nullptr;
  }
};

class HalvoCallWindowsTest : public ::testing::Test {
 public:
  // Marks the main view as the opener so that screenOf can find its screen in the placement cases.
  void SetUp() override { host->opener = mainView.get(); }

  // The page's window.open, as the navigation policy hands it over.
  std::shared_ptr<WebView> open() {
    // The factory records each child it makes, so children.size() shows whether openPanel called
    // it at all, as on a refused second open.
    return windows->openPanel(
        [this]() {
          children.push_back(std::make_shared<FakeWebView>());
          return children.back();
        },
        childDecider, mainView);
  }

  // Both helpers return the most recent one, so after a teardown and a new open they refer to the
  // new child and panel.
  FakeWebView& child() { return *children.back(); }
  PanelRecord& panel() { return *host->panels.back(); }

  void readyToShow(WindowFeatures features = {}) {
    child().tell([&](WebViewObserver& observer) { observer.readyToShow(features); });
  }
  void title(std::optional<std::string> text) {
    child().tell([&](WebViewObserver& observer) { observer.titleDidChange(text); });
  }

  ManualExecutor executor;
  std::shared_ptr<FakeCallPanelHost> host = std::make_shared<FakeCallPanelHost>();
  // Declared after host because members are built in declaration order; the executor is what later
  // runs deferred destruction, but only when a test drains it.
  std::shared_ptr<HalvoCallWindows> windows = HalvoCallWindows::make(executor, host);
  std::shared_ptr<FakeWebView> mainView = std::make_shared<FakeWebView>("https://app.halvo.test/");
  std::shared_ptr<NoDecisions> childDecider = std::make_shared<NoDecisions>();
  std::vector<std::shared_ptr<FakeWebView>> children;
};

TEST_F(HalvoCallWindowsTest, OpeningMakesOneChildInAPanelAndASecondRequestGetsNothing) {
  const auto opened = open();
  ASSERT_NE(opened, nullptr);
  ASSERT_EQ(children.size(), 1U);
  EXPECT_EQ(opened, children.front());
  EXPECT_EQ(windows->child(), opened);
  EXPECT_EQ(child().decider.lock(), childDecider) << "the child is not under the main view's policies";
  ASSERT_EQ(host->panels.size(), 1U);
  EXPECT_EQ(panel().child, opened.get());
  EXPECT_EQ(panel().title, "Halvo call");
  // The panel exists from the open, but it is ordered front only at readyToShow.
  EXPECT_EQ(panel().orderFronts, 0) << "shown before the page's window was ready";
  // The one observer is the windows object's; teardown is expected to remove it.
  EXPECT_EQ(child().observerCount(), 1U);

  // A second open returns null without calling the factory, whether or not the first panel is
  // already shown.
  EXPECT_EQ(open(), nullptr);
  EXPECT_EQ(children.size(), 1U) << "a second child was made";
  EXPECT_EQ(host->panels.size(), 1U);

  // Still refused once the first one is on screen.
  readyToShow();
  EXPECT_EQ(open(), nullptr);
  EXPECT_EQ(host->panels.size(), 1U);
}

TEST_F(HalvoCallWindowsTest, ThePanelTakesTheRequestedSizeWithinItsLimitsWhenReady) {
  // The rows set the default at 360 × 240 and clamp the width to 320–640 and the height to
  // 240–600; a request for one side only keeps the default for the other.
  const struct {
    const char* name;
    WindowFeatures features;
    PanelSize size;
  } cases[] = {
      {"nothing requested", {}, {360, 240}},
      {"as requested", {std::nullopt, std::nullopt, 500, 400}, {500, 400}},
      {"too narrow", {std::nullopt, std::nullopt, 200, std::nullopt}, {320, 240}},
      {"too wide", {std::nullopt, std::nullopt, 1000, std::nullopt}, {640, 240}},
      {"too tall", {std::nullopt, std::nullopt, std::nullopt, 700}, {360, 600}},
      {"too short", {std::nullopt, std::nullopt, std::nullopt, 100}, {360, 240}},
      {"the limits themselves", {std::nullopt, std::nullopt, 640, 600}, {640, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HalvoCallWindows::panelSize(c.features), c.size);
    // Tearing down first frees the single slot; without it, each row after the first would get
    // null from open.
    windows->tearDown();
    ASSERT_NE(open(), nullptr);
    readyToShow(c.features);
    EXPECT_EQ(panel().content, c.size);
    EXPECT_EQ(panel().orderFronts, 1);
  }
}

TEST_F(HalvoCallWindowsTest, ThePanelGoesNearTheTopRightOfTheScreenUnderThePointer) {
  // The screen is chosen by the pointer, then the opener's screen, then the main one. On that
  // screen's visible area the panel sits 20 from the right and top edges: on the first screen that
  // gives 1280 − 360 − 20 = 900 and 0 + 20 = 20.
  const struct {
    const char* name;
    std::optional<PanelPoint> pointer;
    std::optional<std::size_t> openerScreen;
    std::optional<std::size_t> mainScreen;
    bool noScreens;
    std::optional<PanelPoint> topLeft;
  } cases[] = {
      // 1280 + 1920 - 360 - 20, and 40 + 20 below the dock.
      {"the pointer's screen", PanelPoint{1500, 500}, 0, 0, false, PanelPoint{2820, 60}},
      {"the pointer on the first screen", PanelPoint{10, 10}, 1, 1, false, PanelPoint{900, 20}},
      {"no pointer: the opener's screen", std::nullopt, 1, 0, false, PanelPoint{2820, 60}},
      {"a pointer off every screen: the opener's", PanelPoint{-5, -5}, 1, 0, false, PanelPoint{2820, 60}},
      {"neither: the main screen", std::nullopt, std::nullopt, 1, false, PanelPoint{2820, 60}},
      {"no screens: where it was made", std::nullopt, std::nullopt, std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    windows->tearDown();
    host->pointerAt = c.pointer;
    host->openerScreen = c.openerScreen;
    host->main = c.mainScreen;
    // The list is not restored afterwards, so the row without screens has to stay last.
    if (c.noScreens) host->screenList.clear();
    ASSERT_NE(open(), nullptr);
    readyToShow();
    // With no screen to place on, openPanel leaves the panel where it was made, yet still orders
    // it front.
    if (c.topLeft) {
      ASSERT_EQ(panel().moves.size(), 1U);
      EXPECT_EQ(panel().moves.front(), *c.topLeft);
    } else {
      EXPECT_TRUE(panel().moves.empty());
    }
    EXPECT_EQ(panel().orderFronts, 1);
  }
}

TEST_F(HalvoCallWindowsTest, ThePanelFollowsThePagesTitle) {
  ASSERT_NE(open(), nullptr);
  readyToShow();
  // Titles are cut to 120 characters, and a missing or empty title falls back to the default one.
  const struct {
    const char* name;
    std::optional<std::string> title;
    std::string shown;
  } cases[] = {
      {"a title", "Design review", "Design review"},
      {"200 characters are cut to 120", std::string(200, 't'), std::string(120, 't')},
      {"no title", std::nullopt, "Halvo call"},
      {"an empty title", "", "Halvo call"},
  };
  for (const auto& c : cases) {
    title(c.title);
    EXPECT_EQ(panel().title, c.shown) << c.name;
  }
  // None of these titles raises the panel above the floating level.
  EXPECT_EQ(panel().level, CallPanelLevel::floating);
}

// An incoming-call title raises the panel to the status level and grows its content from 240 to
// 320 high while the top-left stays put, so it grows downwards. It is ordered front a second time
// and, because the application is inactive, attention is requested.
TEST_F(HalvoCallWindowsTest, IncomingModeRaisesGrowsDownwardsAndAsksForAttentionWhileInactive) {
  host->active = false;
  ASSERT_NE(open(), nullptr);
  readyToShow();
  const PanelPoint placed = panel().topLeft;
  ASSERT_EQ(panel().content, (PanelSize{360, 240}));

  title("Incoming call from Ada Lovelace");
  EXPECT_EQ(panel().title, "Incoming call from Ada Lovelace");
  EXPECT_TRUE(windows->isIncoming());
  EXPECT_EQ(panel().level, CallPanelLevel::status);
  EXPECT_EQ(panel().content, (PanelSize{360, 320}));
  EXPECT_EQ(panel().topLeft, placed) << "the top-left corner moved";
  EXPECT_EQ(panel().orderFronts, 2);
  EXPECT_TRUE(panel().attention);

  // Another incoming title changes nothing more.
  title("Incoming call from Ada Lovelace (2)");
  EXPECT_EQ(panel().attentionRequests, 1);
  EXPECT_EQ(panel().orderFronts, 2);

  // Leaving incoming mode lowers it and keeps its size.
  title("Call with Ada Lovelace");
  EXPECT_FALSE(windows->isIncoming());
  EXPECT_EQ(panel().level, CallPanelLevel::floating);
  EXPECT_EQ(panel().content, (PanelSize{360, 320}));
  EXPECT_FALSE(panel().attention) << "the attention request outlived incoming mode";
  EXPECT_EQ(panel().orderFronts, 2);
}

TEST_F(HalvoCallWindowsTest, IncomingModeKeepsATallPanelAndAsksNoAttentionWhileActive) {
  host->active = true;
  ASSERT_NE(open(), nullptr);
  readyToShow({std::nullopt, std::nullopt, 400, 500});
  title("Incoming call from Grace");
  EXPECT_EQ(panel().level, CallPanelLevel::status);
  EXPECT_EQ(panel().content, (PanelSize{400, 500}));
  // The one move is the placement at readyToShow; a 500-high panel is already taller than incoming
  // mode's 320, so nothing grows and nothing moves again.
  EXPECT_EQ(panel().moves.size(), 1U) << "moved although it did not grow";
  EXPECT_EQ(panel().attentionRequests, 0);
}

TEST_F(HalvoCallWindowsTest, AnIncomingTitleBeforeThePanelIsReadyTakesEffectWhenItIsShown) {
  host->active = true;
  ASSERT_NE(open(), nullptr);
  // The incoming title is remembered before the panel is ready and applied when it is shown: the
  // requested 300 × 250 becomes 320 wide by the width limit and 320 high by incoming mode, and the
  // panel is ordered front only once.
  title("Incoming call from Ada");
  EXPECT_EQ(panel().orderFronts, 0) << "shown before the page's window was ready";
  readyToShow({std::nullopt, std::nullopt, 300, 250});
  EXPECT_EQ(panel().content, (PanelSize{320, 320}));
  EXPECT_EQ(panel().level, CallPanelLevel::status);
  EXPECT_EQ(panel().orderFronts, 1);
}

TEST_F(HalvoCallWindowsTest, TeardownClosesThePageAndThePanelAndFreesTheSlot) {
  host->active = false;
  ASSERT_NE(open(), nullptr);
  readyToShow();
  title("Incoming call from Ada");
  std::weak_ptr<WebView> first = children.front();
  auto& firstPanel = panel();

  // Teardown asks the page to run window.close(), closes the panel, cancels attention, leaves
  // incoming mode, releases the child and stops observing it.
  windows->tearDown();
  EXPECT_EQ(children.front()->evaluated, std::vector<std::string>{"window.close()"});
  EXPECT_TRUE(firstPanel.closed);
  EXPECT_FALSE(firstPanel.attention);
  EXPECT_FALSE(windows->isIncoming());
  EXPECT_FALSE(windows->hasPanel());
  EXPECT_EQ(windows->child(), nullptr);
  EXPECT_EQ(children.front()->observerCount(), 0U) << "the title is still observed";

  // What was torn down goes on the loop's next turn, not beneath the signal that may have caused it.
  children.clear();
  EXPECT_FALSE(first.expired());
  EXPECT_FALSE(firstPanel.destroyed);
  executor.runUntilIdle();
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(firstPanel.destroyed);

  // Tearing down again does nothing; the next call window opens.
  windows->tearDown();
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(host->panels.size(), 2U);
}

TEST_F(HalvoCallWindowsTest, EitherSideEndsTheCallWindow) {
  const struct {
    const char* name;
    void (*end)(HalvoCallWindowsTest&);
    bool pageToldToClose;
  } cases[] = {
      {"the page closes its window",
       [](HalvoCallWindowsTest& t) { t.child().tell([](WebViewObserver& o) { o.didClose(); }); }, true},
      {"the child's web process ends",
       [](HalvoCallWindowsTest& t) {
         t.child().tell([](WebViewObserver& o) { o.webProcessDidTerminate(WebProcessTermination::crashed); });
       },
       true},
      {"the user closes the panel", [](HalvoCallWindowsTest& t) { t.panel().actions.willClose(); }, true},
      {"the call windows go away", [](HalvoCallWindowsTest& t) { t.windows.reset(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh windows object for each row, since the last row destroys it.
    windows = HalvoCallWindows::make(executor, host);
    ASSERT_NE(open(), nullptr);
    readyToShow();
    // Whichever side ends the call window, the panel is closed and the page is asked exactly once
    // to run window.close(), even when the page itself closed first.
    c.end(*this);
    EXPECT_TRUE(panel().closed);
    EXPECT_EQ(child().evaluated, std::vector<std::string>{"window.close()"});
    // Destruction waits for the executor even when the windows object itself is already gone.
    executor.runUntilIdle();
    EXPECT_TRUE(panel().destroyed);
  }
}

TEST_F(HalvoCallWindowsTest, ANativelyOfferedCallClosesOnlyAnIncomingCallWindow) {
  ASSERT_NE(open(), nullptr);
  readyToShow();
  title("Call with Ada");
  // closeIncomingDisplay acts only in incoming mode; an ordinary call window keeps its panel and
  // gets no script.
  windows->closeIncomingDisplay();
  EXPECT_TRUE(windows->hasPanel()) << "a call window that is not ringing was closed";
  EXPECT_TRUE(child().evaluated.empty());

  title("Incoming call from Ada");
  windows->closeIncomingDisplay();
  EXPECT_FALSE(windows->hasPanel());
  EXPECT_TRUE(panel().closed);
  EXPECT_EQ(child().evaluated, std::vector<std::string>{"window.close()"});
}

// After a teardown, the close action of the earlier panel and the title and close events of the
// earlier child must not reach the current window, even though they arrive while a new one is
// open.
TEST_F(HalvoCallWindowsTest, LateEventsOfAnEarlierCallWindowChangeNothing) {
  ASSERT_NE(open(), nullptr);
  readyToShow();
  auto earlierChild = children.back();
  auto earlierPanel = host->panels.back();
  windows->tearDown();

  ASSERT_NE(open(), nullptr);
  readyToShow();
  title("Second call");

  // The earlier panel's close button and the earlier child's events arrive late.
  earlierPanel->actions.willClose();
  earlierChild->tell([](WebViewObserver& o) { o.titleDidChange(std::string("Incoming call from Old")); });
  earlierChild->tell([](WebViewObserver& o) { o.didClose(); });

  // Had the late events counted, the new panel would be closed, retitled or switched into incoming
  // mode.
  EXPECT_TRUE(windows->hasPanel());
  EXPECT_FALSE(panel().closed);
  EXPECT_EQ(panel().title, "Second call");
  EXPECT_FALSE(windows->isIncoming());
}

}  // namespace
}  // namespace halvo
