#pragma once

// Runs tasks on a GlibExecutor by iterating its main context, for integration tests on a real
// GLib loop (real sockets, real timers). Unit tests use run_task.h and the manual executor.

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/outcome.h"
#include "base/spawn.h"
#include "platform/linux/glib_executor.h"
#include "support/deadlines.h"

namespace halvo::test {

struct SourceRelease {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};

// Iterates `context` until `done` answers true or `limit` has passed; answers `done()`. `done` is
// asked after every event of the loop, so it must read what the loop's own work changes.
inline bool iterateUntil(GMainContext* context, const std::function<bool()>& done,
                         std::chrono::milliseconds limit = kHangLimit) {
  bool expired = false;
  // The timer only wakes the blocking iteration below once the limit has passed.
  std::unique_ptr<GSource, SourceRelease> timer(g_timeout_source_new(static_cast<guint>(limit.count())));
  g_source_set_callback(
      timer.get(),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timer.get(), context);
  while (!done() && !expired) g_main_context_iteration(context, TRUE);
  return done();
}

// As iterateUntil, for a `condition` that something outside this loop makes true (another
// process, the kernel's socket table): besides after every event, it is asked again every `every`,
// since nothing on the loop may be due when it turns true.
inline bool iterateUntilObserved(GMainContext* context, const std::function<bool()>& condition,
                                 std::chrono::milliseconds limit = kHangLimit,
                                 std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  std::unique_ptr<GSource, SourceRelease> ticks(g_timeout_source_new(static_cast<guint>(every.count())));
  g_source_set_callback(
      ticks.get(), [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(ticks.get(), context);
  return iterateUntil(context, condition, limit);
}

// Iterates `context` for `duration`, whatever happens meanwhile.
inline void iterateFor(GMainContext* context, std::chrono::milliseconds duration) {
  iterateUntil(
      context, [] { return false; }, duration);
}

// Runs what is ready on `context` without waiting, so callbacks still on their way (a cancelled
// operation's completion) land before the executor they would resume on goes away.
inline void drain(GMainContext* context) {
  for (int i = 0; i < 1000 && g_main_context_iteration(context, FALSE); ++i) {
  }
}

// A task spawned on a GlibExecutor, with its outcome once it has finished.
template <class T>
class LoopTask {
 public:
  LoopTask(GlibExecutor& executor, Task<T> task)
      : executor_(&executor), outcome_(std::make_shared<std::optional<Outcome<T>>>()) {
    auto outcome = outcome_;
    handle_ = spawn(executor, std::move(task), [outcome](Outcome<T> done) { *outcome = std::move(done); });
  }

  bool finished() const { return outcome_->has_value(); }
  void cancel() const { handle_.cancel(); }

  // Iterates the loop until the task has finished; fails the test when it takes over `limit`.
  Outcome<T>& wait(std::chrono::milliseconds limit = kHangLimit) {
    if (!iterateUntil(
            executor_->context(), [this] { return finished(); }, limit)) {
      ADD_FAILURE() << "the task did not finish within " << limit.count() << " ms";
      outcome_->emplace();
      (*outcome_)->error = std::make_exception_ptr(std::runtime_error("the task did not finish in time"));
    }
    return **outcome_;
  }

 private:
  GlibExecutor* executor_;
  std::shared_ptr<std::optional<Outcome<T>>> outcome_;
  TaskHandle handle_;
};

template <class T>
Outcome<T> runOnLoop(GlibExecutor& executor, Task<T> task,
                     std::chrono::milliseconds limit = kHangLimit) {
  LoopTask<T> running(executor, std::move(task));
  return std::move(running.wait(limit));
}

}  // namespace halvo::test
