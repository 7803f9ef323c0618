#include "platform/linux/glib_executor.h"

#include <algorithm>
#include <limits>

namespace halvo {

GlibExecutor::GlibExecutor(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_ref_thread_default())) {
  if (!context) g_main_context_unref(context_);
}

GlibExecutor::~GlibExecutor() {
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
  if (drainSource_) {
    g_source_destroy(drainSource_);
    g_source_unref(drainSource_);
  }
  g_main_context_unref(context_);
}

void GlibExecutor::scheduleDrain() {
  if (drainSource_) return;
  drainSource_ = g_idle_source_new();
  g_source_set_priority(drainSource_, G_PRIORITY_DEFAULT);
  g_source_set_callback(drainSource_, &GlibExecutor::drainQueue, this, nullptr);
  g_source_attach(drainSource_, context_);
}

void GlibExecutor::post(std::function<void()> work) {
  queue_.push_back(std::move(work));
  scheduleDrain();
}

gboolean GlibExecutor::drainQueue(gpointer data) {
  auto* self = static_cast<GlibExecutor*>(data);
  // Run only what was queued when this dispatch began, so that work posting more work cannot
  // starve the other sources of the loop.
  auto count = self->queue_.size();
  for (std::size_t i = 0; i < count && !self->queue_.empty(); ++i) {
    auto work = std::move(self->queue_.front());
    self->queue_.pop_front();
    work();
  }
  if (!self->queue_.empty()) return G_SOURCE_CONTINUE;
  g_source_unref(self->drainSource_);
  self->drainSource_ = nullptr;
  return G_SOURCE_REMOVE;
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
  work();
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
