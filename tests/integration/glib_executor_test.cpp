#include "platform/linux/glib_executor.h"

#include <gio/gunixinputstream.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/scope_guard.h"
#include "base/sleep.h"
#include "platform/linux/gio_awaitable.h"
#include "support/deadlines.h"
#include "support/run_on_loop.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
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
  ASSERT_TRUE(iterateUntil(executor.context(), [&order] { return order.size() == 101; }));
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
}

// Timers posted one after another, each with its delay, the span of time in which its post ran
// (which holds the instant its delay counts from), and when it fired.
class PostedTimers {
 public:
  explicit PostedTimers(GlibExecutor& executor) : executor_(executor) {}

  void post(std::chrono::milliseconds delay) {
    const std::size_t index = timers_.size();
    timers_.push_back(Timer{delay, Steady::now(), {}, {}});
    executor_.postAfter(delay, [this, index]() {
      firing_.push_back(index);
      timers_[index].fired = Steady::now();
    });
    timers_[index].postedBy = Steady::now();
  }

  bool allFired() const { return firing_.size() == timers_.size(); }

  // Each timer fired no sooner than its delay after it was posted.
  void expectNoneEarly() const {
    for (const Timer& timer : timers_) EXPECT_GE(timer.fired - timer.postedFrom, timer.delay);
  }

  // Expects every two timers in the order of their deadlines, and of their posting for equal
  // deadlines, wherever the posting times settle that order: on a loaded machine two posts may
  // lie far enough apart to change which deadline comes first.
  void expectDeadlineOrder() const {
    ASSERT_TRUE(allFired());
    std::vector<std::size_t> place(timers_.size());
    for (std::size_t i = 0; i < firing_.size(); ++i) place[firing_[i]] = i;
    for (std::size_t a = 0; a < timers_.size(); ++a) {
      for (std::size_t b = 0; b < timers_.size(); ++b) {
        if (a == b) continue;
        const Timer& first = timers_[a];
        const Timer& second = timers_[b];
        // A millisecond covers the executor's clock counting in microseconds.
        const bool settled = first.postedBy + first.delay + 1ms <= second.postedFrom + second.delay ||
                             (first.delay == second.delay && a < b);
        if (settled) EXPECT_LT(place[a], place[b]) << "timer " << a << " and timer " << b;
      }
    }
  }

 private:
  struct Timer {
    std::chrono::milliseconds delay;
    Steady::time_point postedFrom;
    Steady::time_point postedBy;
    Steady::time_point fired;
  };

  GlibExecutor& executor_;
  std::vector<Timer> timers_;
  std::vector<std::size_t> firing_;  // indices, in the order the timers fired
};

TEST(GlibExecutor, FiresTimersInDeadlineOrderNoSoonerThanAsked) {
  GlibExecutor executor;
  PostedTimers timers(executor);
  timers.post(90ms);
  timers.post(30ms);
  timers.post(60ms);
  ASSERT_TRUE(iterateUntil(executor.context(), [&timers] { return timers.allFired(); }));
  timers.expectDeadlineOrder();
  timers.expectNoneEarly();
}

// A loop that comes back late finds several timers due at once: they still fire in the order of
// their deadlines, and of their posting for equal deadlines.
TEST(GlibExecutor, TimersDueTogetherFireInDeadlineOrder) {
  std::unique_ptr<GMainContext, decltype(&g_main_context_unref)> own(g_main_context_new(), &g_main_context_unref);
  GlibExecutor executor(own.get());
  PostedTimers timers(executor);
  timers.post(90ms);
  timers.post(30ms);
  timers.post(60ms);
  timers.post(60ms);
  // The executor's loop does not run until all four are due; another loop waits for that.
  GlibExecutor elsewhere;
  bool due = false;
  elsewhere.postAfter(100ms, [&due]() { due = true; });
  ASSERT_TRUE(iterateUntil(elsewhere.context(), [&due] { return due; }));
  ASSERT_TRUE(iterateUntil(own.get(), [&timers] { return timers.allFired(); }));
  timers.expectDeadlineOrder();
}

TEST(GlibExecutor, ACancelledTimerNeverFires) {
  GlibExecutor executor;
  std::vector<std::string> fired;
  auto cancelled = executor.postAfter(20ms, [&fired]() { fired.push_back("cancelled"); });
  executor.postAfter(60ms, [&fired]() { fired.push_back("kept"); });
  executor.cancelTimer(cancelled);
  executor.cancelTimer(cancelled);  // a second cancel, and one of an unknown id, are ignored
  executor.cancelTimer(9999);
  // Timers fire in deadline order, so the cancelled one would have come before the kept one.
  ASSERT_TRUE(iterateUntil(executor.context(), [&fired] { return !fired.empty(); }));
  EXPECT_EQ(fired, (std::vector<std::string>{"kept"}));
}

Task<Steady::duration> sleepFor(Duration duration) {
  auto begun = Steady::now();
  co_await sleep(duration);
  co_return Steady::now() - begun;
}

TEST(GlibExecutor, TasksSleepAndResumeOnTheLoop) {
  GlibExecutor executor;
  auto outcome = runOnLoop(executor, sleepFor(50ms));
  ASSERT_TRUE(outcome.succeeded());
  EXPECT_GE(outcome.get(), 50ms);
}

TEST(GlibExecutor, CancellingASleepingTaskEndsItAtOnce) {
  // Far longer than the wait below, so that only the cancellation can end the sleep in time.
  constexpr auto kSleep = std::chrono::hours(1);
  GlibExecutor executor;
  test::LoopTask<Steady::duration> sleeping(executor, sleepFor(kSleep));
  executor.postAfter(30ms, [&sleeping]() { sleeping.cancel(); });
  auto& outcome = sleeping.wait();
  EXPECT_THROW(outcome.get(), Cancelled);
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
  EXPECT_TRUE(iterateUntil(own.get(), [&ran] { return ran; }));
}

// Runs a main loop of its own on `context` until it is quit, as a modal dialog or a drag does;
// `limit` only stops a test that would otherwise hang. Answers whether something else quit it.
bool runNestedLoop(GMainContext* context, GMainLoop* loop, std::chrono::milliseconds limit) {
  struct Guard {
    GMainLoop* loop;
    bool expired = false;
  } guard{loop};
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* guard = static_cast<Guard*>(data);
        guard->expired = true;
        g_main_loop_quit(guard->loop);
        return G_SOURCE_REMOVE;
      },
      &guard, nullptr);
  g_source_attach(timer, context);
  g_main_loop_run(loop);
  g_source_destroy(timer);
  g_source_unref(timer);
  return !guard.expired;
}

Task<void> sleepThenQuit(std::shared_ptr<std::vector<std::string>> log, GMainLoop* loop) {
  co_await sleep(50ms);
  log->push_back("task woke");
  g_main_loop_quit(loop);
}

// Work that runs a nested main loop (a modal dialog) must not freeze every task until it
// returns: posted work and sleeping tasks go on inside it, in their order.
TEST(GlibExecutor, TasksGoOnInsideANestedMainLoop) {
  GlibExecutor executor;
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> nested(g_main_loop_new(executor.context(), FALSE),
                                                                  &g_main_loop_unref);
  auto log = std::make_shared<std::vector<std::string>>();
  bool quitByTheTask = false;
  auto begun = Steady::now();
  Steady::duration inside{};
  executor.post([&]() {
    log->push_back("dialog opens");
    spawn(executor, sleepThenQuit(log, nested.get()));
    quitByTheTask = runNestedLoop(executor.context(), nested.get(), test::kHangLimit);
    inside = Steady::now() - begun;
    log->push_back("dialog closed");
  });
  executor.post([log]() { log->push_back("posted before it opened"); });
  ASSERT_TRUE(iterateUntil(executor.context(), [&log] { return !log->empty() && log->back() == "dialog closed"; }));
  EXPECT_TRUE(quitByTheTask) << "the task did not run while the nested loop ran";
  EXPECT_EQ(*log, (std::vector<std::string>{"dialog opens", "posted before it opened", "task woke", "dialog closed"}));
  EXPECT_GE(inside, 50ms);
}

// Counts, when it runs, how many of the posted callables had run by then.
struct Observer {
  std::shared_ptr<int> ran;
  std::optional<int> ranWhenDispatched;
};

GSource* observeAt(GMainContext* context, int priority, Observer& observer) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* observer = static_cast<Observer*>(data);
        observer->ranWhenDispatched = *observer->ran;
        return G_SOURCE_REMOVE;
      },
      &observer, nullptr);
  g_source_attach(source, context);
  return source;
}

// A long queue is worked off a bounded part at a time, and while some is left, sources of the
// loop with a lower priority than posted work, down to GTK's drawing, get their turn in between.
TEST(GlibExecutor, ALongQueueLeavesRoomForTheLoopsOtherSources) {
  GlibExecutor executor;
  constexpr int kPosted = 1000;
  auto ran = std::make_shared<int>(0);
  for (int i = 0; i < kPosted; ++i) executor.post([ran]() { ++*ran; });
  struct Case {
    const char* name;
    int priority;
  };
  const Case cases[] = {
      {"same priority as posted work", G_PRIORITY_DEFAULT},
      {"layout", G_PRIORITY_HIGH_IDLE + 10},
      {"drawing", G_PRIORITY_HIGH_IDLE + 20},
  };
  std::vector<Observer> observers(std::size(cases), Observer{ran, std::nullopt});
  std::vector<GSource*> sources;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    sources.push_back(observeAt(executor.context(), cases[i].priority, observers[i]));
  }
  ASSERT_TRUE(iterateUntil(executor.context(), [&ran] { return *ran == kPosted; }));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(observers[i].ranWhenDispatched.has_value());
    EXPECT_LE(*observers[i].ranWhenDispatched, static_cast<int>(GlibExecutor::kMaxWorkPerDispatch));
    g_source_destroy(sources[i]);
    g_source_unref(sources[i]);
  }
}

Task<void> finishAtOnce() { co_return; }

// An exception thrown by posted work, a timer or the listener of a task's end must not unwind
// through GLib's frames: it is logged and dropped, and the loop goes on with its next work.
TEST(GlibExecutor, AnExceptionFromWorkIsDroppedAndTheLoopGoesOn) {
  GlibExecutor executor;
  std::vector<std::string> ran;
  executor.post([]() { throw std::runtime_error("posted work failed"); });
  executor.post([&ran]() { ran.push_back("posted after"); });
  executor.postAfter(10ms, []() { throw std::logic_error("timer failed"); });
  executor.postAfter(20ms, [&ran]() { ran.push_back("timer after"); });
  spawn(executor, finishAtOnce(), [](Outcome<void>) { throw 42; });
  executor.postAfter(30ms, [&ran]() { ran.push_back("after the listener"); });
  ASSERT_TRUE(iterateUntil(executor.context(), [&ran] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"posted after", "timer after", "after the listener"}));
}

// A pipe whose read end GIO reads asynchronously; the test decides when the data arrives.
struct Pipe {
  int ends[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(ends), 0); }
  ~Pipe() {
    for (int end : ends) {
      if (end >= 0) ::close(end);
    }
  }
};

struct LateCompletion {
  GAsyncReadyCallback callback;
  gpointer data;
  bool arrived = false;
};

void noteArrivalThenComplete(GObject* object, GAsyncResult* result, gpointer data) {
  auto* completion = static_cast<LateCompletion*>(data);
  completion->arrived = true;
  completion->callback(object, result, completion->data);
}

Task<void> readPipe(GMainContext* context, GInputStream* stream, LateCompletion* completion,
                    std::shared_ptr<int> guardRuns) {
  ScopeGuard guard([guardRuns]() { ++*guardRuns; });
  auto reading = awaitGio(context, nullptr, [stream, completion](GAsyncReadyCallback callback, gpointer data) {
    completion->callback = callback;
    completion->data = data;
    g_input_stream_read_bytes_async(stream, 16, G_PRIORITY_DEFAULT, nullptr, &noteArrivalThenComplete, completion);
  });
  co_await reading;
}

// A GIO completion that arrives after the executor of its task is gone finds the task released
// and is dropped without touching the executor.
TEST(GlibExecutor, AGioCompletionAfterTheExecutorIsGoneIsDropped) {
  Pipe pipe;
  auto stream = GObjectPtr<GInputStream>::adopt(g_unix_input_stream_new(pipe.ends[0], FALSE));
  LateCompletion completion{};
  auto guardRuns = std::make_shared<int>(0);
  GMainContext* context = g_main_context_default();
  {
    GlibExecutor executor(context);
    spawn(executor, readPipe(context, stream.get(), &completion, guardRuns));
    ASSERT_TRUE(iterateUntil(context, [&completion] { return completion.callback != nullptr; }));
    EXPECT_EQ(*guardRuns, 0);
  }
  EXPECT_EQ(*guardRuns, 1);
  ASSERT_EQ(::write(pipe.ends[1], "late", 4), 4);
  EXPECT_TRUE(iterateUntil(context, [&completion] { return completion.arrived; }));
  test::drain(context);
}

}  // namespace
}  // namespace halvo
