/*
 * Tests that ApplicationFocus counts an activation only when the application goes from having no
 * focused window to having one, and only once kSettle has passed on the ManualExecutor's virtual
 * clock. The fixture's focus predicate reads `focused`, where -1 means no window and any index
 * from 0 means that window, and the activation callback increments `activations`. Each Step
 * advances the clock by its gap, sets `focused` and reports a focus change.
 */
#include "app/shell/application_focus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/manual_executor.h"

namespace halvo {
namespace {

using std::chrono::milliseconds;

// The application's windows as the desktop reports their focus, on the virtual clock.
class ApplicationFocusTest : public ::testing::Test {
 protected:
  // One focus report: which window has the focus afterwards (none for -1), after `gap`.
  struct Step {
    milliseconds gap;
    int focused;
  };

  // The final kSettle wait lets the last report settle, so each case is judged on its end state
  // rather than while a change is still pending.
  void play(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      executor.advance(step.gap);
      focused = step.focused;
      focus.focusChanged();
    }
    executor.advance(ApplicationFocus::kSettle);
  }

  ManualExecutor executor;
  int focused = -1;
  int activations = 0;
  ApplicationFocus focus{executor, [this]() { return focused >= 0; }, [this]() { ++activations; }};
};

// In the settings-window case the 5 ms gap must fall inside the settle time, so the moment with no
// focused window is never judged and only 1 activation is counted.
TEST_F(ApplicationFocusTest, OnlyGoingFromNoFocusedWindowToOneIsAnActivation) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    int activations;
  } cases[] = {
      {"the first window takes the focus", {{milliseconds(0), 0}}, 1},
      {"focus moves to the settings window: out of one, into the other",
       {{milliseconds(0), 0}, {milliseconds(1000), -1}, {milliseconds(5), 1}}, 1},
      {"the application loses the focus and gets it back",
       {{milliseconds(0), 0}, {milliseconds(1000), -1}, {milliseconds(1000), 0}}, 2},
      {"focus leaves and nothing comes back", {{milliseconds(0), 0}, {milliseconds(1000), -1}}, 1},
      {"reports without a change of state", {{milliseconds(0), -1}, {milliseconds(500), -1}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    focused = -1;
    activations = 0;
    // Waiting out kSettle first lets anything pending from the previous case finish. The report
    // and settle that follow leave every case starting from the same inactive state.
    executor.advance(ApplicationFocus::kSettle);
    // Start from an inactive application.
    focus.focusChanged();
    executor.advance(ApplicationFocus::kSettle);
    ASSERT_FALSE(focus.isActive());
    play(c.steps);
    EXPECT_EQ(activations, c.activations);
  }
}

TEST_F(ApplicationFocusTest, TheChangeIsJudgedOnlyOnceTheFocusSettles) {
  focused = 0;
  focus.focusChanged();
  // One millisecond short of kSettle nothing has been judged yet. The last millisecond crosses it
  // and produces the single activation.
  executor.advance(ApplicationFocus::kSettle - milliseconds(1));
  EXPECT_EQ(activations, 0);
  EXPECT_FALSE(focus.isActive());
  executor.advance(milliseconds(1));
  EXPECT_EQ(activations, 1);
  EXPECT_TRUE(focus.isActive());
}

}  // namespace
}  // namespace halvo
