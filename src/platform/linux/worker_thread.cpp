#include "platform/linux/worker_thread.h"

#include <stdexcept>

namespace halvo {

namespace {

void deleteJob(gpointer job) { delete static_cast<WorkerThread::Job*>(job); }

}  // namespace

WorkerThread::WorkerThread(GMainContext* context) : shared_(std::make_shared<Shared>()) {
  shared_->context = context ? g_main_context_ref(context) : g_main_context_ref_thread_default();
  GError* raw = nullptr;
  // One thread, borrowed from GLib's shared threads while there is work and given back after.
  shared_->pool = g_thread_pool_new(&WorkerThread::runJob, shared_.get(), 1, FALSE, &raw);
  const GErrorPtr error(raw);
  if (!shared_->pool) {
    g_main_context_unref(shared_->context);
    throw std::runtime_error("no worker thread could be made");
  }
}

WorkerThread::~WorkerThread() {
  shared_->closing.store(true);
  // Queued jobs still pass through runJob, which returns them as cancelled without running them;
  // this returns once the job under way has returned as well.
  g_thread_pool_free(std::exchange(shared_->pool, nullptr), FALSE, TRUE);
  g_main_context_unref(shared_->context);
  shared_->context = nullptr;
}

void WorkerThread::submit(Shared& shared, GTask* task, std::unique_ptr<Job> job) {
  g_task_set_task_data(task, job.release(), &deleteJob);
  GError* raw = nullptr;
  if (shared.pool == nullptr || !g_thread_pool_push(shared.pool, task, &raw)) {
    const GErrorPtr error(raw);
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the worker has closed");
    g_object_unref(task);
  }
}

void WorkerThread::runJob(gpointer data, gpointer sharedData) {
  GTask* task = G_TASK(data);
  const auto* shared = static_cast<const Shared*>(sharedData);
  GCancellable* cancellable = g_task_get_cancellable(task);
  const StopCheck stopped = [shared, cancellable]() {
    return shared->closing.load() || g_cancellable_is_cancelled(cancellable);
  };
  if (stopped()) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the job was stopped before it ran");
  } else {
    static_cast<Job*>(g_task_get_task_data(task))->run(task, stopped);
  }
  // The pool's reference; the result now waits for the loop, which holds the task until then.
  g_object_unref(task);
}

void* WorkerThread::takeResult(GAsyncResult* result) {
  GError* raw = nullptr;
  void* value = g_task_propagate_pointer(G_TASK(result), &raw);
  const GErrorPtr error(raw);
  if (error || value == nullptr) throw Cancelled{};
  return value;
}

}  // namespace halvo
