#include "platform/linux/glib_executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/sleep.h"
#include "support/run_on_loop.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using test::iterateFor;
using test::iterateUntil;
using test::runOnLoop;
using Steady = std::chrono::steady_clock;

TEST(GlibExecutor, RunsPostedWorkInOrderAndNeverInline) {
  GlibExecutor executor;
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) {
    executor.post([&order, &executor, i]() {
      order.push_back(i);
      // Work posted from running work goes behind everything already queued.
      if (i == 0) executor.post([&order]() { order.push_back(100); });
    });
  }
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(iterateUntil(
      executor.context(), [&order] { return order.size() == 101; }, 2s));
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(GlibExecutor, FiresTimersInDeadlineOrderNoSoonerThanAsked) {
  GlibExecutor executor;
  std::vector<std::pair<int, Steady::duration>> fired;
  auto begun = Steady::now();
  auto at = [&fired, begun](int id) {
    return [&fired, begun, id]() { fired.emplace_back(id, Steady::now() - begun); };
  };
  executor.postAfter(90ms, at(3));
  executor.postAfter(30ms, at(1));
  executor.postAfter(60ms, at(2));
  ASSERT_TRUE(iterateUntil(
      executor.context(), [&fired] { return fired.size() == 3; }, 2s));
  ASSERT_EQ(fired.size(), 3u);
  const std::chrono::milliseconds asked[] = {30ms, 60ms, 90ms};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fired[i].first, i + 1);
    EXPECT_GE(fired[i].second, asked[i]);
  }
}

TEST(GlibExecutor, ACancelledTimerNeverFires) {
  GlibExecutor executor;
  std::vector<std::string> fired;
  auto cancelled = executor.postAfter(20ms, [&fired]() { fired.push_back("cancelled"); });
  executor.postAfter(60ms, [&fired]() { fired.push_back("kept"); });
  executor.cancelTimer(cancelled);
  executor.cancelTimer(cancelled);  // a second cancel, and one of an unknown id, are ignored
  executor.cancelTimer(9999);
  iterateFor(executor.context(), 120ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"kept"}));
}

Task<Steady::duration> sleepFor(Duration duration) {
  auto begun = Steady::now();
  co_await sleep(duration);
  co_return Steady::now() - begun;
}

TEST(GlibExecutor, TasksSleepAndResumeOnTheLoop) {
  GlibExecutor executor;
  auto outcome = runOnLoop(executor, sleepFor(50ms), 2s);
  ASSERT_TRUE(outcome.succeeded());
  EXPECT_GE(outcome.get(), 50ms);
}

TEST(GlibExecutor, CancellingASleepingTaskEndsItAtOnce) {
  GlibExecutor executor;
  test::LoopTask<Steady::duration> sleeping(executor, sleepFor(10s));
  auto begun = Steady::now();
  executor.postAfter(30ms, [&sleeping]() { sleeping.cancel(); });
  auto& outcome = sleeping.wait(2s);
  EXPECT_THROW(outcome.get(), Cancelled);
  EXPECT_LT(Steady::now() - begun, 1s);
}

// A GlibExecutor on a context of its own runs only when that context is iterated, which is how a
// program keeps its work on the loop it chose.
TEST(GlibExecutor, RunsOnTheContextItWasGiven) {
  std::unique_ptr<GMainContext, decltype(&g_main_context_unref)> own(g_main_context_new(), &g_main_context_unref);
  GlibExecutor executor(own.get());
  bool ran = false;
  executor.post([&ran]() { ran = true; });
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(iterateUntil(
      own.get(), [&ran] { return ran; }, 1s));
}

}  // namespace
}  // namespace halvo
