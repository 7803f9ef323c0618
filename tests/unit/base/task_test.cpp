#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "base/scope_guard.h"
#include "base/shared_task.h"
#include "base/sleep.h"
#include "base/spawn.h"
#include "base/suspend.h"
#include "support/run_task.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::start;

struct DeepError : std::runtime_error {
  int depth;
  explicit DeepError(int d) : std::runtime_error("deep"), depth(d) {}
};

Task<int> throwsAt(int level) {
  if (level == 0) throw DeepError(3);
  co_await yieldNow();
  co_return co_await throwsAt(level - 1) + 1;
}

TEST(Task, ExceptionThreeAwaitsDeepKeepsItsType) {
  ManualExecutor executor;
  auto outcome = runTask(executor, throwsAt(3));
  ASSERT_TRUE(outcome.error);
  try {
    std::rethrow_exception(outcome.error);
  } catch (const DeepError& error) {
    EXPECT_EQ(error.depth, 3);
  } catch (...) {
    FAIL() << "the exception lost its type";
  }
}

Task<std::string> value(std::string text) {
  co_await yieldNow();
  co_return text + "!";
}

TEST(Task, ValuesComeBackThroughAwaits) {
  ManualExecutor executor;
  auto outcome = runTask(executor, value("done"));
  EXPECT_EQ(outcome.get(), "done!");
}

Task<void> record(std::shared_ptr<std::vector<int>> order, int id) {
  order->push_back(id);
  co_return;
}

TEST(Spawn, StartsInFifoOrderAndNeverInline) {
  ManualExecutor executor;
  auto order = std::make_shared<std::vector<int>>();
  for (int i = 0; i < 5; ++i) spawn(executor, record(order, i));
  EXPECT_TRUE(order->empty()) << "spawn ran the task inline";
  executor.runUntilIdle();
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// An operation completed from another executor's callback resumes its task on the task's own
// executor, not on the one that completed it.
TEST(Task, ResumesOnTheAwaitingTasksExecutor) {
  ManualExecutor home;
  ManualExecutor other;
  std::optional<Resumer<int>> pending;
  auto task = [](std::optional<Resumer<int>>* slot) -> Task<int> {
    co_return co_await suspendUntil<int>([slot](Resumer<int> resumer) { slot->emplace(resumer); });
  };
  auto started = start(home, task(&pending));
  home.runUntilIdle();
  ASSERT_TRUE(pending);
  other.post([&pending]() { pending->resume(41); });
  other.runUntilIdle();
  EXPECT_FALSE(started.finished());
  home.runUntilIdle();
  ASSERT_TRUE(started.finished());
  EXPECT_EQ(started.outcome().get(), 41);
}

Task<void> sleepThenMark(std::shared_ptr<std::vector<std::string>> log) {
  try {
    co_await sleep(10s);
    log->push_back("woke");
  } catch (const Cancelled&) {
    log->push_back("cancelled");
  }
  // Code after a cancelled await still runs; a further suspension throws at once.
  log->push_back("after");
  try {
    co_await sleep(1s);
  } catch (const Cancelled&) {
    log->push_back("still cancelled");
  }
}

Task<void> parentAwaitingChild(std::shared_ptr<std::vector<std::string>> log) {
  co_await sleepThenMark(log);
  log->push_back("parent continues");
}

TEST(Cancellation, ReachesAwaitedChildrenAndCodeAfterStillRuns) {
  ManualExecutor executor;
  auto log = std::make_shared<std::vector<std::string>>();
  auto started = start(executor, parentAwaitingChild(log));
  executor.runUntilIdle();
  executor.advance(5s);
  started.cancel();
  executor.runUntilIdle();
  EXPECT_EQ(*log, (std::vector<std::string>{"cancelled", "after", "still cancelled", "parent continues"}));
  EXPECT_TRUE(started.finished());
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

Task<void> checks(std::shared_ptr<int> reached) {
  *reached = 1;
  co_await checkCancellation();
  *reached = 2;
}

TEST(Cancellation, CheckCancellationThrows) {
  ManualExecutor executor;
  auto reached = std::make_shared<int>(0);
  auto started = start(executor, checks(reached));
  started.cancel();
  executor.runUntilIdle();
  EXPECT_EQ(*reached, 1);
  ASSERT_TRUE(started.finished());
  EXPECT_THROW(started.outcome().get(), Cancelled);
}

Task<void> guarded(std::shared_ptr<int> guardRuns) {
  ScopeGuard guard([guardRuns]() { ++*guardRuns; });
  co_await sleep(1h);
}

TEST(ScopeGuard, RunsWhenASuspendedTaskIsDestroyed) {
  auto guardRuns = std::make_shared<int>(0);
  {
    ManualExecutor executor;
    spawn(executor, guarded(guardRuns));
    executor.runUntilIdle();
    EXPECT_EQ(*guardRuns, 0);
  }
  EXPECT_EQ(*guardRuns, 1);
}

Task<void> guardedUntilDropped(std::shared_ptr<int> runs) {
  ScopeGuard guard([runs]() { ++*runs; });
  auto dropped = suspendUntil<void>([](Resumer<void>) {});
  co_await dropped;
}

// A task whose operation drops its resumer can never resume: it is released, and whoever waits
// for its end hears that it ended without a result instead of waiting for ever.
TEST(ScopeGuard, RunsWhenAnOperationDropsItsResumer) {
  ManualExecutor executor;
  auto guardRuns = std::make_shared<int>(0);
  auto started = start(executor, guardedUntilDropped(guardRuns));
  executor.runUntilIdle();
  EXPECT_EQ(*guardRuns, 1);
  EXPECT_TRUE(started.handle().isFinished());
  ASSERT_TRUE(started.finished());
  EXPECT_THROW(started.outcome().get(), Abandoned);
}

Task<int> waitForResumer(std::shared_ptr<std::optional<Resumer<int>>> slot, std::shared_ptr<int> guardRuns) {
  ScopeGuard guard([guardRuns]() { ++*guardRuns; });
  auto waiting = suspendUntil<int>([slot](Resumer<int> resumer) { slot->emplace(std::move(resumer)); });
  co_return co_await waiting;
}

// An operation may outlive the executor its task would resume on (a network read still in
// flight when the program's loop goes). The executor releases the task as it goes, and the
// operation's late result, or its late drop, touches nothing of the executor.
TEST(Task, AnOperationThatOutlivesItsExecutorFindsItsTaskReleased) {
  for (const bool resumesLate : {true, false}) {
    SCOPED_TRACE(resumesLate ? "resumed late" : "dropped late");
    auto slot = std::make_shared<std::optional<Resumer<int>>>();
    auto guardRuns = std::make_shared<int>(0);
    TaskHandle handle;
    {
      ManualExecutor executor;
      handle = spawn(executor, waitForResumer(slot, guardRuns));
      executor.runUntilIdle();
      ASSERT_TRUE(slot->has_value());
      EXPECT_EQ(*guardRuns, 0);
    }
    EXPECT_EQ(*guardRuns, 1);
    EXPECT_TRUE(handle.isFinished());
    ASSERT_TRUE(slot->has_value());
    EXPECT_TRUE((*slot)->isSettled());
    if (resumesLate) (*slot)->resume(5);
    slot->reset();
  }
}

Task<void> finishesOnItsFirstRun() { co_return; }

// How a task ended is told from where no exception may leave; one thrown by the listener comes
// out of the executor's loop instead of ending the program.
TEST(Spawn, AnExceptionFromTheListenerOfTheEndLeavesTheLoop) {
  ManualExecutor executor;
  bool told = false;
  spawn(executor, finishesOnItsFirstRun(), [&told](Outcome<void>) {
    told = true;
    throw std::runtime_error("listener failed");
  });
  EXPECT_THROW(executor.runUntilIdle(), std::runtime_error);
  EXPECT_TRUE(told);
  EXPECT_EQ(executor.runUntilIdle(), 0u);
}

// Await forms that a compiler has been seen to get wrong. Each awaits with a shared token in a
// temporary of the `co_await` expression itself; destroying a capture twice shows as a
// use-after-free under AddressSanitizer and as a token count that ends below one.
Task<int> lambdaInsideTheAwait(std::shared_ptr<int> token) {
  co_return co_await suspendUntil<int>([token](Resumer<int> resumer) { resumer.resume(*token); });
}

Task<int> lambdaInsideTheAwaitResumedLater(std::shared_ptr<int> token) {
  int value = co_await suspendUntil<int>([token](Resumer<int> resumer) {
    resumer.executor().post([resumer, token]() mutable { resumer.resume(*token + 1); });
  });
  co_return value;
}

Task<int> readToken(std::shared_ptr<int> token) {
  co_await yieldNow();
  co_return *token;
}

Task<int> unnamedTaskInsideTheAwait(std::shared_ptr<int> token) { co_return co_await readToken(token) + 2; }

Task<int> lambdaInsideASharedAwait(std::shared_ptr<int> token) {
  SharedTask<int> shared([token]() { return readToken(token); });
  co_return co_await shared.get() + 3;
}

TEST(Task, AwaitFormsKeepTheirTemporariesIntact) {
  struct Case {
    const char* name;
    Task<int> (*form)(std::shared_ptr<int>);
    int expected;
  };
  const Case cases[] = {
      {"capturing lambda in the await, settled at once", lambdaInsideTheAwait, 40},
      {"capturing lambda in the await, settled later", lambdaInsideTheAwaitResumedLater, 41},
      {"unnamed task in the await", unnamedTaskInsideTheAwait, 42},
      {"shared task made in the await", lambdaInsideASharedAwait, 43},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = std::make_shared<int>(40);
    {
      ManualExecutor executor;
      auto outcome = runTask(executor, c.form(token));
      ASSERT_TRUE(outcome.succeeded());
      EXPECT_EQ(*outcome.value, c.expected);
    }
    EXPECT_EQ(token.use_count(), 1);
  }
}

Task<int> finishesAtOnce(int value) { co_return value; }

Task<long> awaitInALoop(int times) {
  long sum = 0;
  for (int i = 0; i < times; ++i) {
    auto next = finishesAtOnce(1);
    sum += co_await std::move(next);
  }
  co_return sum;
}

// A task that finishes without suspending hands control straight back to its awaiter. Each
// hand-over must replace the stack frame it came from rather than add one, or a long loop of
// such awaits overflows the stack.
TEST(Task, AHundredThousandAwaitsThatFinishAtOnceRunInConstantStack) {
  ManualExecutor executor;
  auto outcome = runTask(executor, awaitInALoop(100'000));
  ASSERT_TRUE(outcome.succeeded());
  EXPECT_EQ(*outcome.value, 100'000);
}

TEST(ManualExecutor, TimersFireInDeadlineOrderWithExactEdges) {
  ManualExecutor executor;
  std::vector<std::pair<int, std::int64_t>> fired;
  auto at = [&](int id) {
    return [&fired, &executor, id]() { fired.emplace_back(id, executor.clock().uptime().count()); };
  };
  executor.postAfter(30ms, at(3));
  executor.postAfter(10ms, at(1));
  executor.postAfter(20ms, at(2));
  executor.postAfter(20ms, at(22));
  auto cancelled = executor.postAfter(15ms, at(99));
  executor.cancelTimer(cancelled);
  double wallBefore = executor.clock().nowMilliseconds();

  executor.advance(19ms);
  EXPECT_EQ(fired, (std::vector<std::pair<int, std::int64_t>>{{1, 10}}));
  executor.advance(1ms);  // exactly the deadline of the two 20 ms timers
  EXPECT_EQ(fired, (std::vector<std::pair<int, std::int64_t>>{{1, 10}, {2, 20}, {22, 20}}));
  executor.advance(100ms);
  EXPECT_EQ(fired.back(), (std::pair<int, std::int64_t>{3, 30}));
  EXPECT_EQ(executor.clock().nowMilliseconds(), wallBefore + 120.0);
}

TEST(ManualExecutor, SleepEndsExactlyAtItsDeadline) {
  ManualExecutor executor;
  auto task = []() -> Task<void> { co_await sleep(25ms); };
  auto started = start(executor, task());
  executor.advance(24ms);
  EXPECT_FALSE(started.finished());
  executor.advance(1ms);
  EXPECT_TRUE(started.finished());
}

Task<int> countedWork(std::shared_ptr<int> runs) {
  ++*runs;
  co_await sleep(100ms);
  co_return 7;
}

Task<int> awaitShared(SharedTask<int> shared) { co_return co_await shared.get(); }

TEST(SharedTask, RunsOnceForManyAwaiters) {
  ManualExecutor executor;
  auto runs = std::make_shared<int>(0);
  SharedTask<int> shared([runs]() { return countedWork(runs); });
  auto a = start(executor, awaitShared(shared));
  auto b = start(executor, awaitShared(shared));
  executor.advance(100ms);
  auto late = start(executor, awaitShared(shared));
  executor.runUntilIdle();
  EXPECT_EQ(*runs, 1);
  for (auto* s : {&a, &b, &late}) {
    ASSERT_TRUE(s->finished());
    EXPECT_EQ(s->outcome().get(), 7);
  }
}

TEST(SharedTask, ACancelledAwaiterLeavesTheWorkToTheOthers) {
  ManualExecutor executor;
  auto runs = std::make_shared<int>(0);
  SharedTask<int> shared([runs]() { return countedWork(runs); });
  auto a = start(executor, awaitShared(shared));
  auto b = start(executor, awaitShared(shared));
  executor.runUntilIdle();
  a.cancel();
  executor.runUntilIdle();
  ASSERT_TRUE(a.finished());
  EXPECT_THROW(a.outcome().get(), Cancelled);
  executor.advance(100ms);
  ASSERT_TRUE(b.finished());
  EXPECT_EQ(b.outcome().get(), 7);
}

TEST(SharedTask, ErrorsReachEveryAwaiter) {
  ManualExecutor executor;
  SharedTask<int> shared([]() { return throwsAt(1); });
  auto a = start(executor, awaitShared(shared));
  auto b = start(executor, awaitShared(shared));
  executor.runUntilIdle();
  EXPECT_THROW(a.outcome().get(), DeepError);
  EXPECT_THROW(b.outcome().get(), DeepError);
}

}  // namespace
}  // namespace halvo
