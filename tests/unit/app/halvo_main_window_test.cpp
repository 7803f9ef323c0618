/*
 * Checks HalvoMainWindow against FakeWindow, a TopLevelWindow whose visible, active and iconified
 * flags are set by hand and whose hide counts calls. The tests cover the controller holding the
 * window it is given, hiding instead of closing until setTerminating, and the flag combinations
 * that count as frontmost.
 */
#include "app/halvo_main_window.h"

#include <gtest/gtest.h>

#include <memory>

namespace halvo {
namespace {

class FakeWindow final : public TopLevelWindow {
 public:
  bool visible = true;
  bool active = true;
  bool iconified = false;
  int hides = 0;

  bool isVisible() const override { return visible; }
  bool isActive() const override { return active; }
  bool isIconified() const override { return iconified; }
  // hide clears active as well as visible, so a hidden fake also reads as unfocused.
  void hide() override {
    ++hides;
    visible = false;
    active = false;
  }
};

TEST(HalvoMainWindow, HoldsTheWindowItIsGiven) {
  HalvoMainWindow controller;
  EXPECT_EQ(controller.window(), nullptr);
  auto window = std::make_shared<FakeWindow>();
  controller.attach(window);
  // Attaching the same window twice still leaves exactly that window held.
  controller.attach(window);
  EXPECT_EQ(controller.window(), window);
  EXPECT_FALSE(controller.terminating());
}

TEST(HalvoMainWindow, ClosingHidesTheWindowWhileTheApplicationRuns) {
  HalvoMainWindow controller;
  auto window = std::make_shared<FakeWindow>();
  controller.attach(window);
  // While not terminating, windowShouldClose answers false and hides the window once instead, and
  // the window stays attached.
  EXPECT_FALSE(controller.windowShouldClose(*window));
  EXPECT_EQ(window->hides, 1);
  EXPECT_EQ(controller.window(), window) << "still held, with its page";
  // Closing it again (the desktop asks twice) keeps it as well.
  EXPECT_FALSE(controller.windowShouldClose(*window));
}

TEST(HalvoMainWindow, WhileQuittingTheWindowReallyCloses) {
  HalvoMainWindow controller;
  auto window = std::make_shared<FakeWindow>();
  controller.attach(window);
  controller.setTerminating();
  EXPECT_TRUE(controller.terminating());
  // After setTerminating the close is allowed and hide is never called.
  EXPECT_TRUE(controller.windowShouldClose(*window));
  EXPECT_EQ(window->hides, 0);
}

TEST(HalvoMainWindow, FrontmostOnlyWhenShownFocusedAndNotIconified) {
  const struct {
    const char* name;
    bool attached;
    bool visible;
    bool active;
    bool iconified;
    bool frontmost;
  } cases[] = {
      {"shown and focused", true, true, true, false, true},
      {"no window", false, true, true, false, false},
      {"another application is active", true, true, false, false, false},
      {"iconified", true, true, true, true, false},
      {"hidden", true, false, true, false, false},
  };
  // Frontmost needs an attached window that is visible, active and not iconified; each false case
  // breaks exactly one of these conditions.
  for (const auto& c : cases) {
    HalvoMainWindow controller;
    auto window = std::make_shared<FakeWindow>();
    window->visible = c.visible;
    window->active = c.active;
    window->iconified = c.iconified;
    if (c.attached) controller.attach(window);
    EXPECT_EQ(controller.isFrontmost(), c.frontmost) << c.name;
  }
}

}  // namespace
}  // namespace halvo
