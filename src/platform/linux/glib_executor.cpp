#include "platform/linux/glib_executor.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/linux/callback_boundary.h"

namespace halvo {

namespace {

// The queue's source: ready whenever its ready time is set (to 0, "now"), which `post` does and
// a dispatch undoes once the queue is empty.
struct QueueSource {
  GSource base;
  GlibExecutor* owner;
};

}  // namespace

GlibExecutor::GlibExecutor(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_ref_thread_default())) {
  if (!context) g_main_context_unref(context_);
  static GSourceFuncs funcs = {nullptr, nullptr, &GlibExecutor::dispatchQueue, nullptr, nullptr, nullptr};
  queueSource_ = g_source_new(&funcs, sizeof(QueueSource));
  reinterpret_cast<QueueSource*>(queueSource_)->owner = this;
  g_source_set_name(queueSource_, "halvo posted work");
  g_source_set_priority(queueSource_, kPriority);
  g_source_set_can_recurse(queueSource_, TRUE);
  g_source_set_ready_time(queueSource_, -1);
  g_source_attach(queueSource_, context_);
}

GlibExecutor::~GlibExecutor() {
  abandonSuspensions();
  // Dropping pending work may release suspended tasks whose clean-up posts or cancels more work;
  // drain until nothing is left so no frame outlives the executor it would resume on.
  while (!queue_.empty() || !timers_.empty()) {
    auto queue = std::move(queue_);
    queue_.clear();
    auto timers = std::move(timers_);
    timers_.clear();
    for (auto& [id, timer] : timers) {
      g_source_destroy(timer->source);
      g_source_unref(timer->source);
      delete timer;
    }
    queue.clear();
  }
  g_source_destroy(queueSource_);
  g_source_unref(queueSource_);
  g_main_context_unref(context_);
}

void GlibExecutor::post(std::function<void()> work) {
  queue_.push_back(std::move(work));
  g_source_set_ready_time(queueSource_, 0);
}

gboolean GlibExecutor::dispatchQueue(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<QueueSource*>(source)->owner->runQueue();
  return G_SOURCE_CONTINUE;
}

void GlibExecutor::runQueue() {
  // Only what was queued when this dispatch began, so that work posting more work cannot keep
  // the loop from its other sources. A nested loop inside one callable dispatches this source
  // again and runs the next callables there; this dispatch then goes on with what is left.
  auto budget = std::min(queue_.size(), kMaxWorkPerDispatch);
  for (std::size_t i = 0; i < budget && !queue_.empty(); ++i) {
    auto work = std::move(queue_.front());
    queue_.pop_front();
    runAtCallbackBoundary("Posted work", [&work]() { work(); });
  }
  updateQueueSource();
}

void GlibExecutor::updateQueueSource() {
  if (queue_.empty()) {
    g_source_set_ready_time(queueSource_, -1);
    g_source_set_priority(queueSource_, kPriority);
  } else {
    g_source_set_ready_time(queueSource_, 0);
    g_source_set_priority(queueSource_, kBusyPriority);
  }
}

TimerId GlibExecutor::postAfter(Duration delay, std::function<void()> work) {
  auto ms = std::clamp<Duration::rep>(delay.count(), 0, std::numeric_limits<guint>::max());
  auto* timer = new Timer{this, nextTimer_++, g_timeout_source_new(static_cast<guint>(ms)), std::move(work)};
  g_source_set_callback(timer->source, &GlibExecutor::fireTimer, timer, nullptr);
  g_source_attach(timer->source, context_);
  timers_.emplace(timer->id, timer);
  return timer->id;
}

gboolean GlibExecutor::fireTimer(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  GlibExecutor* self = timer->owner;
  self->timers_.erase(timer->id);
  auto work = std::move(timer->work);
  g_source_unref(timer->source);
  delete timer;
  runAtCallbackBoundary("A timer", [&work]() { work(); });
  return G_SOURCE_REMOVE;
}

void GlibExecutor::cancelTimer(TimerId id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) return;
  Timer* timer = found->second;
  timers_.erase(found);
  g_source_destroy(timer->source);
  g_source_unref(timer->source);
  auto work = std::move(timer->work);
  delete timer;
  // `work` is destroyed last, after the executor's own state is consistent again.
}

}  // namespace halvo
