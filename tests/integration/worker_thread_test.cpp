// The worker thread that runs blocking work away from the main loop, on a real GLib loop and a real
// thread. Work that must be caught in the middle waits on a gate the test opens; nothing here
// waits a fixed time, and every wait has a generous limit that only ends a hung test.

#include "platform/linux/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/cancellation.h"
#include "platform/linux/glib_executor.h"
#include "support/deadlines.h"
#include "support/run_on_loop.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using test::LoopTask;

constexpr auto kLimit = test::kHangLimit;

// What one job saw, shared between the test and the worker thread.
struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool open = false;
  bool finished = false;
  bool sawStop = false;
  std::thread::id thread;

  void set(bool Probe::*flag) {
    {
      const std::lock_guard lock(mutex);
      this->*flag = true;
    }
    changed.notify_all();
  }
  bool is(bool Probe::*flag) {
    const std::lock_guard lock(mutex);
    return this->*flag;
  }
  bool waitFor(bool Probe::*flag) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kLimit, [&] { return this->*flag; });
  }
};

// Work that reports its start, then holds until the gate opens (or, when it `listens`, until
// it is told to stop), notes whether it was told to stop, and answers `answer`.
WorkerThread::Work<std::string> gated(std::shared_ptr<Probe> probe, std::string answer, bool listens = false) {
  return [probe, answer, listens](const WorkerThread::StopCheck& stopped) {
    probe->thread = std::this_thread::get_id();
    probe->set(&Probe::started);
    {
      std::unique_lock lock(probe->mutex);
      // The stop check is not a condition the worker is told of, so it is asked in short turns.
      while (!probe->open && !(listens && stopped())) probe->changed.wait_for(lock, 1ms);
      probe->sawStop = stopped();
    }
    probe->set(&Probe::finished);
    return answer;
  };
}

WorkerThread::Work<std::string> counted(std::shared_ptr<std::atomic<int>> runs, std::string answer) {
  return [runs, answer](const WorkerThread::StopCheck&) {
    ++*runs;
    return answer;
  };
}

// Where the awaiting task goes on after the work: its executor's thread.
Task<std::thread::id> continuesOn(Task<std::string> work) {
  co_await std::move(work);
  co_return std::this_thread::get_id();
}

class WorkerThreadTest : public ::testing::Test {
 protected:
  ~WorkerThreadTest() override {
    worker.reset();
    test::drain(executor.context());
  }

  GlibExecutor executor;
  std::unique_ptr<WorkerThread> worker = std::make_unique<WorkerThread>(executor.context());
};

TEST_F(WorkerThreadTest, RunsTheWorkOnAnotherThreadAndResumesOnTheLoop) {
  const auto probe = std::make_shared<Probe>();
  probe->open = true;
  auto outcome = test::runOnLoop(executor, continuesOn(worker->run(gated(probe, "done"))), kLimit);
  ASSERT_TRUE(outcome.succeeded());
  EXPECT_NE(probe->thread, std::this_thread::get_id());
  EXPECT_EQ(outcome.get(), std::this_thread::get_id());
  EXPECT_FALSE(probe->sawStop);

  // An exception of the work comes back to the awaiting task as it was thrown.
  const WorkerThread::Work<int> failing = [](const WorkerThread::StopCheck&) -> int {
    throw std::out_of_range("no such thing");
  };
  auto failed = test::runOnLoop(executor, worker->run(failing), kLimit);
  EXPECT_THROW(failed.get(), std::out_of_range);
}

TEST_F(WorkerThreadTest, ACancelledTaskResumesAtOnceWhileItsWorkIsStillUnderWay) {
  const auto probe = std::make_shared<Probe>();
  LoopTask<std::string> task(executor, worker->run(gated(probe, "late")));
  test::drain(executor.context());  // the task starts and hands its job over
  ASSERT_TRUE(probe->waitFor(&Probe::started));

  task.cancel();
  EXPECT_THROW(task.wait(kLimit).get(), Cancelled);
  // The work is still held at its gate; the task did not wait for it.
  EXPECT_FALSE(probe->is(&Probe::finished));

  // Asked afterwards, the work learns that it may stop.
  probe->set(&Probe::open);
  ASSERT_TRUE(probe->waitFor(&Probe::finished));
  EXPECT_TRUE(probe->sawStop);

  // The worker goes on with the next job; the dropped result reached nobody.
  const auto runs = std::make_shared<std::atomic<int>>(0);
  auto next = test::runOnLoop(executor, worker->run(counted(runs, "next")), kLimit);
  EXPECT_EQ(next.get(), "next");
}

TEST_F(WorkerThreadTest, RunsOneJobAtATimeAndNeverStartsOneWhoseTaskWasCancelledMeanwhile) {
  const auto first = std::make_shared<Probe>();
  const auto runs = std::make_shared<std::atomic<int>>(0);
  LoopTask<std::string> running(executor, worker->run(gated(first, "first")));
  LoopTask<std::string> queued(executor, worker->run(counted(runs, "queued")));
  LoopTask<std::string> last(executor, worker->run(counted(runs, "last")));
  test::drain(executor.context());
  ASSERT_TRUE(first->waitFor(&Probe::started));
  EXPECT_EQ(runs->load(), 0);

  queued.cancel();
  EXPECT_THROW(queued.wait(kLimit).get(), Cancelled);
  first->set(&Probe::open);

  EXPECT_EQ(running.wait(kLimit).get(), "first");
  EXPECT_EQ(last.wait(kLimit).get(), "last");
  // Jobs run in order, so "last" finishing means "queued" was passed over.
  EXPECT_EQ(runs->load(), 1);
}

TEST_F(WorkerThreadTest, ClosingStopsTheRunningJobWaitsForItAndRunsNoQueuedOne) {
  const auto probe = std::make_shared<Probe>();
  const auto runs = std::make_shared<std::atomic<int>>(0);
  LoopTask<std::string> running(executor, worker->run(gated(probe, "stopped", /*listens=*/true)));
  LoopTask<std::string> queued(executor, worker->run(counted(runs, "queued")));
  Task<std::string> notStarted = worker->run(counted(runs, "not started"));
  test::drain(executor.context());
  ASSERT_TRUE(probe->waitFor(&Probe::started));

  worker.reset();
  // The running job was told to stop and had returned before the worker was gone.
  EXPECT_TRUE(probe->is(&Probe::finished));
  EXPECT_TRUE(probe->is(&Probe::sawStop));

  running.wait(kLimit);
  EXPECT_THROW(queued.wait(kLimit).get(), Cancelled);
  auto late = test::runOnLoop(executor, std::move(notStarted), kLimit);
  EXPECT_THROW(late.get(), Cancelled);
  EXPECT_EQ(runs->load(), 0);
}

}  // namespace
}  // namespace halvo
