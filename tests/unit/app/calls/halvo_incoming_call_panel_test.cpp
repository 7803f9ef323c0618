/*
 * Drives HalvoIncomingCallPanel against a fake desktop whose panel windows write every placement,
 * ordering, attention, picture and close into one event log, so tests can assert the exact order
 * of effects. A ManualExecutor supplies the clock that each test call is dated by, and it runs
 * avatar loads only when a test calls runUntilIdle, which lets a test answer a pending picture
 * after the panel has moved on. The fixture builds one panel object per test. Tests then show and
 * hide calls, press the buttons the host was handed, and check placement and initials through the
 * static helpers directly.
 */
#include "app/calls/halvo_incoming_call_panel.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "base/suspend.h"

namespace halvo {
namespace {

// A desktop that records what happens to its panels, in order, in one log.
class FakePanelHost final : public IncomingCallPanelHost {
 public:
  // Closing a panel means destroying its window object, so the destructor logs "close N". The
  // Actions it was made with are kept so tests can press its buttons later.
  struct Panel final : IncomingCallPanelWindow {
    Panel(FakePanelHost& host, int number, Actions actions) : host(host), number(number), actions(std::move(actions)) {}
    ~Panel() override { host.log("close " + std::to_string(number)); }
    void moveTo(PanelPoint point) override {
      host.log("move " + std::to_string(number) + " " + std::to_string(point.x) + "," + std::to_string(point.y));
    }
    void orderFront() override { host.log("front " + std::to_string(number)); }
    void requestAttention() override { host.log("attention " + std::to_string(number)); }
    void cancelAttention() override { host.log("no attention " + std::to_string(number)); }
    void showPicture(const Picture& picture) override {
      host.log("picture " + std::to_string(number) + " " + std::to_string(picture.width) + "x" +
               std::to_string(picture.height));
    }
    FakePanelHost& host;
    int number;
    Actions actions;
  };

  // Records each card and numbers panels from 1 in creation order. latest points at the newest
  // panel without owning it, so it can only be used while that panel is still open.
  std::unique_ptr<IncomingCallPanelWindow> makePanel(const HalvoIncomingCallCard& card, Actions actions) override {
    cards.push_back(card);
    auto panel = std::make_unique<Panel>(*this, ++made, std::move(actions));
    latest = panel.get();
    log("make " + std::to_string(made));
    return panel;
  }
  std::vector<PanelScreen> screens() const override { return screenList; }
  std::optional<std::size_t> mainScreen() const override { return main; }
  std::optional<PanelPoint> pointer() const override { return pointerAt; }
  bool applicationIsActive() const override { return active; }

  void log(std::string line) { events.push_back(std::move(line)); }

  // The default is one 1920x1080 screen whose second rectangle starts 32 below the top, the
  // pointer on that screen, and the application active. A shown panel therefore lands at 1550,52
  // and asks for no attention.
  std::vector<PanelScreen> screenList{{{0, 0, 1920, 1080}, {0, 32, 1920, 1048}}};
  std::optional<std::size_t> main = 0;
  std::optional<PanelPoint> pointerAt = PanelPoint{100, 100};
  bool active = true;
  int made = 0;
  Panel* latest = nullptr;
  std::vector<HalvoIncomingCallCard> cards;
  std::vector<std::string> events;
};

class IncomingCallPanelTest : public ::testing::Test {
 protected:
  // Times come from the executor's clock: the ring started one second ago and ends 59 seconds from
  // now. That is a 60,000 ms span, so the call passes the validity check that show applies.
  HalvoIncomingCall aCall(const std::string& room = "room-1") const {
    const double now = executor.clock().nowMilliseconds();
    return HalvoIncomingCall{room, "channel-1", "Ada Byron King", now - 1'000, now + 59'000, std::nullopt};
  }

  ManualExecutor executor;
  std::shared_ptr<FakePanelHost> host = std::make_shared<FakePanelHost>();
  // Built through make with the executor and a shared host; every test starts with no panel open.
  std::shared_ptr<HalvoIncomingCallPanel> panel = HalvoIncomingCallPanel::make(executor, host);
};

TEST_F(IncomingCallPanelTest, ShowsACallInANewPanelPlacedAndOrderedFrontAndHideClosesIt) {
  panel->show(aCall());
  // The order is make, move, then front, so the window is placed before it is brought forward.
  // 1550,52 is 370 left of the second rectangle's right edge (1920) and 20 below its top (32).
  EXPECT_EQ(host->events, (std::vector<std::string>{"make 1", "move 1 1550,52", "front 1"}));
  ASSERT_EQ(host->cards.size(), 1u);
  EXPECT_EQ(host->cards[0].callerName, "Ada Byron King");
  // The initials come from the name, here the first letters of Ada and Byron.
  EXPECT_EQ(host->cards[0].initials, "AB");
  EXPECT_EQ(panel->call(), aCall());
  EXPECT_TRUE(panel->isShown());

  panel->hide();
  EXPECT_EQ(host->events.back(), "close 1");
  EXPECT_FALSE(panel->isShown());
  EXPECT_FALSE(panel->call());
}

TEST_F(IncomingCallPanelTest, ACallThatNoLongerRingsIsNotShown) {
  panel->show(aCall());
  HalvoIncomingCall ended = aCall("room-2");
  // Moving both ends back 59 s keeps the 60,000 ms span but makes the ring end exactly now, which
  // no longer counts as ringing. show ignores the call, so no second panel is made and the first
  // call stays.
  ended.startedAt -= 59'000;
  ended.expiresAt -= 59'000;
  panel->show(ended);
  EXPECT_EQ(host->made, 1);
  EXPECT_EQ(panel->call(), aCall());
}

TEST_F(IncomingCallPanelTest, TwoShowsInARowCloseTheFirstPanelBeforeTheSecondComesFront) {
  panel->show(aCall("room-1"));
  panel->show(aCall("room-2"));
  // The old panel is closed before the new one is made, so two panels never exist at once.
  EXPECT_EQ(host->events, (std::vector<std::string>{"make 1", "move 1 1550,52", "front 1", "close 1", "make 2",
                                                    "move 2 1550,52", "front 2"}));
  EXPECT_EQ(panel->call()->roomId, "room-2");
}

TEST_F(IncomingCallPanelTest, AsksForAttentionOnlyWhileTheApplicationIsInactiveAndHidingCancelsIt) {
  // With the application active, no attention is asked for.
  panel->show(aCall());
  EXPECT_FALSE(panel->hasAttentionRequest());

  host->active = false;
  host->events.clear();
  panel->show(aCall("room-2"));
  EXPECT_EQ(host->events.back(), "attention 2");
  EXPECT_TRUE(panel->hasAttentionRequest());
  panel->hide();
  // The room-1 panel closes when room-2 is shown. On hide, the attention request is cancelled
  // before its panel closes.
  EXPECT_EQ(host->events, (std::vector<std::string>{"close 1", "make 2", "move 2 1550,52", "front 2", "attention 2",
                                                    "no attention 2", "close 2"}));
  EXPECT_FALSE(panel->hasAttentionRequest());
}

TEST_F(IncomingCallPanelTest, TheButtonsReachTheClosuresWithTheCallShown) {
  std::vector<std::string> decisions;
  panel->onOpen = [&decisions](const HalvoIncomingCall& call) { decisions.push_back("open " + call.roomId); };
  // As the poller does: dismissing hides the panel from inside the button's own action.
  panel->onDismiss = [&decisions, this](const HalvoIncomingCall& call) {
    decisions.push_back("dismiss " + call.roomId);
    panel->hide();
  };
  panel->show(aCall("room-1"));
  const auto actions = host->latest->actions;
  actions.open();
  // Pressed through the stored panel rather than a copy, so the closure's hide destroys the very
  // window whose actions are running; afterwards isShown is false.
  host->latest->actions.dismiss();
  EXPECT_EQ(decisions, (std::vector<std::string>{"open room-1", "dismiss room-1"}));
  EXPECT_FALSE(panel->isShown());

  // Without closures the buttons do nothing.
  panel->onOpen = nullptr;
  panel->onDismiss = nullptr;
  panel->show(aCall("room-2"));
  host->latest->actions.open();
  host->latest->actions.dismiss();
  // Only the two earlier decisions are recorded, and the room-2 panel stays shown.
  EXPECT_EQ(decisions.size(), 2u);
  EXPECT_TRUE(panel->isShown());
}

TEST_F(IncomingCallPanelTest, TheCloseButtonDismissesTheCallAndLeavesClosingToTheDismissal) {
  std::vector<HalvoIncomingCall> dismissed;
  panel->onDismiss = [&dismissed](const HalvoIncomingCall& call) { dismissed.push_back(call); };
  panel->show(aCall("room-1"));
  const auto firstPanelActions = host->latest->actions;
  // shouldClose passes the shown call to onDismiss and answers false, so the window stays open
  // until the dismissal itself hides the panel.
  EXPECT_FALSE(firstPanelActions.shouldClose());
  EXPECT_EQ(dismissed, (std::vector<HalvoIncomingCall>{aCall("room-1")}));
  EXPECT_TRUE(panel->isShown());

  // A panel that is no longer the one shown may close.
  panel->show(aCall("room-2"));
  // Asked again, the old panel's actions allow the close and do not call onDismiss a second time.
  EXPECT_TRUE(firstPanelActions.shouldClose());
  EXPECT_EQ(dismissed.size(), 1u);

  // Without a closure the close button still keeps the panel.
  panel->onDismiss = nullptr;
  EXPECT_FALSE(host->latest->actions.shouldClose());

  // Once the panel object is gone, its windows may close.
  const auto actions = host->latest->actions;
  panel.reset();
  // The copied actions outlive the panel object and then answer true.
  EXPECT_TRUE(actions.shouldClose());
}

// ---- Pictures ------------------------------------------------------------------------------

struct PendingPictures {
  // Holds one resumer for each load still waiting, plus the calls that were asked for, so a test
  // can answer loads later and in any order.
  std::vector<Resumer<std::optional<Picture>>> waiting;
  std::vector<HalvoIncomingCall> asked;
};

// Serves as loadAvatar in these tests: it records the call, then suspends until a test resumes the
// stored resumer with a picture or nullopt.
Task<std::optional<Picture>> waitForPicture(std::shared_ptr<PendingPictures> pending, HalvoIncomingCall call) {
  pending->asked.push_back(std::move(call));
  auto waiting = suspendUntil<std::optional<Picture>>(
      [pending](Resumer<std::optional<Picture>> resumer) { pending->waiting.push_back(std::move(resumer)); });
  std::optional<Picture> picture = co_await std::move(waiting);
  co_return picture;
}

TEST_F(IncomingCallPanelTest, LoadsTheCallersPictureOncePerShownCallAndShowsItWhenItArrives) {
  auto pending = std::make_shared<PendingPictures>();
  panel->loadAvatar = [pending](HalvoIncomingCall call) { return waitForPicture(pending, std::move(call)); };
  panel->show(aCall());
  // Running the executor lets the load reach its suspension, after which exactly one resumer is
  // waiting.
  executor.runUntilIdle();
  ASSERT_EQ(pending->waiting.size(), 1u);
  EXPECT_EQ(pending->asked[0], aCall());

  // 128x64 pixels at four bytes each fill 32,768 bytes.
  pending->waiting[0].resume(Picture{128, 64, std::vector<std::uint8_t>(128 * 64 * 4, 0)});
  executor.runUntilIdle();
  // The picture goes to panel 1 once the executor runs the resumed load.
  EXPECT_EQ(host->events.back(), "picture 1 128x64");
}

TEST_F(IncomingCallPanelTest, APictureForAPanelThatClosedMeanwhileIsNotShown) {
  auto pending = std::make_shared<PendingPictures>();
  panel->loadAvatar = [pending](HalvoIncomingCall call) { return waitForPicture(pending, std::move(call)); };
  panel->show(aCall("room-1"));
  executor.runUntilIdle();
  panel->show(aCall("room-2"));
  executor.runUntilIdle();
  // Each show starts its own load, so two are waiting.
  ASSERT_EQ(pending->waiting.size(), 2u);
  // The first load was cancelled with its panel; a late answer changes nothing.
  pending->waiting[0].resume(Picture{1, 1, std::vector<std::uint8_t>(4, 0)});
  executor.runUntilIdle();
  // rfind at position 0 matches only a leading "picture", so this checks that no picture event was
  // logged.
  for (const auto& event : host->events) EXPECT_EQ(event.rfind("picture", 0), std::string::npos) << event;

  // After hide no panel is open, so the second answer is not shown either.
  panel->hide();
  pending->waiting[1].resume(Picture{1, 1, std::vector<std::uint8_t>(4, 0)});
  executor.runUntilIdle();
  for (const auto& event : host->events) EXPECT_EQ(event.rfind("picture", 0), std::string::npos) << event;

  // No picture: the initials stay.
  panel->show(aCall("room-3"));
  executor.runUntilIdle();
  // waiting[2] is the room-3 load; answering nullopt logs nothing, so the last event is still
  // "front 3".
  pending->waiting[2].resume(std::nullopt);
  executor.runUntilIdle();
  EXPECT_EQ(host->events.back(), "front 3");
}

// ---- Placement and initials ---------------------------------------------------------------

TEST(IncomingCallPanelPlacement, GoesOnTheScreenUnderThePointerElseOnTheMainScreen) {
  // Each screen is a pair of rectangles, read here as x, y, width, height. The second screen sits
  // right of the first and spans y -200 to 824. Every expected point is 370 left of the second
  // rectangle's right edge and 20 below its top, for example 3200 - 370 = 2830 and -200 + 20 =
  // -180.
  const std::vector<PanelScreen> screens = {
      {{0, 0, 1920, 1080}, {0, 32, 1920, 1048}},
      {{1920, -200, 1280, 1024}, {1920, -200, 1280, 984}},
  };
  const struct {
    const char* name;
    std::vector<PanelScreen> screens;
    std::optional<std::size_t> main;
    std::optional<PanelPoint> pointer;
    std::optional<PanelPoint> placed;
  } cases[] = {
      {"pointer on the first screen", screens, 1, PanelPoint{10, 10}, PanelPoint{1550, 52}},
      {"pointer on the second screen, not the main one", screens, 0, PanelPoint{2000, 0}, PanelPoint{2830, -180}},
      {"pointer on the second screen's top-left corner", screens, 0, PanelPoint{1920, -200}, PanelPoint{2830, -180}},
      {"pointer just past the first screen's right edge", screens, 0, PanelPoint{1920, 1000}, PanelPoint{1550, 52}},
      {"pointer off every screen", screens, 1, PanelPoint{-5, 5}, PanelPoint{2830, -180}},
      {"no pointer", screens, 1, std::nullopt, PanelPoint{2830, -180}},
      {"no main screen", screens, std::nullopt, PanelPoint{-5, 5}, std::nullopt},
      {"a main screen that does not exist", screens, 2, std::nullopt, std::nullopt},
      {"no screens", {}, std::nullopt, PanelPoint{10, 10}, std::nullopt},
  };
  // A pointer on a screen picks that screen, with its left and top edges included. A pointer on no
  // screen, or no pointer at all, falls back to the main screen. That fallback gives nothing when
  // there is no main screen, the index is out of range, or there are no screens. The point
  // 1920,1000 is past the first screen's right edge and below the second screen's bottom (824), so
  // main screen 0 is used.
  for (const auto& c : cases) {
    EXPECT_EQ(HalvoIncomingCallPanel::placement(c.screens, c.main, c.pointer), c.placed) << c.name;
  }
}

TEST(IncomingCallCard, InitialsAreTheFirstCharactersOfTheFirstTwoWordsUpperCased) {
  const struct {
    const char* name;
    const char* initials;
  } cases[] = {
      {"Ada Byron King", "AB"},
      {"ada", "A"},
      {"  ada \t byron  ", "AB"},
      {"   ", ""},
      {"", ""},
      {"\u00E9lodie martin", "\u00C9M"},
      {"e\u0301mile zola", "E\u0301Z"},
      {"\u00DFtra\u00DFe", "SS"},
      {"\U0001F1EB\U0001F1F7 Paris", "\U0001F1EB\U0001F1F7P"},
      {"<b>x</b> &amp;", "<&"},
  };
  // Words split on runs of spaces and tabs, and blank names give empty initials. Each initial is a
  // whole character, so a base letter keeps its combining accent and a flag's two code points stay
  // together. Upper-casing may turn one letter into two. Markup and entities are taken literally,
  // not decoded.
  for (const auto& c : cases) {
    EXPECT_EQ(HalvoIncomingCallCard::initialsOf(c.name), c.initials) << c.name;
  }
}

}  // namespace
}  // namespace halvo
