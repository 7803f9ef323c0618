#pragma once

#include <gio/gio.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/cancellation.h"
#include "base/task.h"
#include "platform/linux/gio_awaitable.h"
#include "platform/linux/glib_ptr.h"

namespace halvo {

// Runs blocking work (decoding an image) on a thread of its own, away from the main loop, and
// hands each result back to that loop. One job runs at a time, so the memory that jobs can claim
// at once is that of one job; the others wait in order.
//
// Thread safety: everything here is called on the loop's thread except the work itself, which
// gets its own copies of what it needs and reaches nothing of the caller's. Results come back
// through a GTask, whose completion GLib queues onto the loop's context from the worker thread.
class WorkerThread {
 public:
  // Whether a job should give up now: its task was cancelled or the worker is closing. Work
  // that runs for long asks it between steps.
  using StopCheck = std::function<bool()>;
  template <class T>
  using Work = std::function<T(const StopCheck& stopped)>;

  // Results come back on `context`'s loop (the thread-default context when none is given).
  explicit WorkerThread(GMainContext* context = nullptr);
  // Asks the running job to stop, drops the queued ones without running them, and waits for the
  // running one to return, so that no job outlives what its program tears down after this.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs `work` on the worker thread; its result, or the exception it threw, comes back to the
  // awaiting task on its own executor. When the awaiting task is cancelled it resumes at once
  // with `Cancelled`: a job still queued is then never run, one under way sees its stop check
  // answer true, and whatever it still returns is dropped. Throws `Cancelled` as well when the
  // worker has closed.
  template <class T>
  Task<T> run(Work<T> work) {
    return runTask<T>(shared_, std::move(work));
  }

  // What the worker thread runs for one job: sets the job's GTask result. Public only for the
  // template below.
  struct Job {
    virtual ~Job() = default;
    virtual void run(GTask* task, const StopCheck& stopped) = 0;
  };

 private:
  // Outlives the WorkerThread as long as a task that has not started yet holds it.
  struct Shared {
    GMainContext* context = nullptr;
    GThreadPool* pool = nullptr;
    std::atomic<bool> closing{false};
  };

  template <class T>
  struct Result {
    std::optional<T> value;
    std::exception_ptr error;
  };

  template <class T>
  struct TypedJob final : Job {
    explicit TypedJob(Work<T> work) : work(std::move(work)) {}
    void run(GTask* task, const StopCheck& stopped) override {
      auto* result = new Result<T>();
      try {
        result->value.emplace(work(stopped));
      } catch (...) {
        result->error = std::current_exception();
      }
      g_task_return_pointer(task, result, [](gpointer data) { delete static_cast<Result<T>*>(data); });
    }
    Work<T> work;
  };

  // Hands `task` (and the reference the caller owns) to the pool; a closed worker returns it as
  // cancelled at once.
  static void submit(Shared& shared, GTask* task, std::unique_ptr<Job> job);
  // Throws `Cancelled` for a job that was stopped before it ran.
  static void* takeResult(GAsyncResult* result);

  template <class T>
  static Task<T> runTask(std::shared_ptr<Shared> shared, Work<T> work) {
    if (shared->closing.load()) throw Cancelled{};
    const auto cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    std::unique_ptr<Job> job = std::make_unique<TypedJob<T>>(std::move(work));
    auto working = awaitGio(shared->context, cancellable.get(),
                            [&shared, &job, &cancellable](GAsyncReadyCallback callback, gpointer data) {
                              // Created here, the task completes on the loop's context.
                              submit(*shared, g_task_new(nullptr, cancellable.get(), callback, data), std::move(job));
                            });
    const AsyncResultPtr completed = co_await std::move(working);
    const std::unique_ptr<Result<T>> result(static_cast<Result<T>*>(takeResult(completed.get())));
    if (result->error) std::rethrow_exception(result->error);
    co_return std::move(*result->value);
  }

  static void runJob(gpointer task, gpointer shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace halvo
