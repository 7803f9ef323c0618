#include "platform/linux/glib_executor.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/linux/callback_boundary.h"

namespace halvo {

namespace {

// The executor's two sources, each dispatching to its owner. The queue's source is ready
// whenever its ready time is set (to 0, "now"), which `post` does and a dispatch undoes once the
// queue is empty; the timers' source is ready at the earliest deadline, which `armTimerSource`
// keeps it at.
struct OwnedSource {
  GSource base;
  GlibExecutor* owner;
};

GlibExecutor* ownerOf(GSource* source) { return reinterpret_cast<OwnedSource*>(source)->owner; }

GSource* attachOwnedSource(GMainContext* context, GlibExecutor* owner, GSourceFuncs* funcs, const char* name) {
  GSource* source = g_source_new(funcs, sizeof(OwnedSource));
  reinterpret_cast<OwnedSource*>(source)->owner = owner;
  g_source_set_name(source, name);
  g_source_set_priority(source, GlibExecutor::kPriority);
  // The work it runs may run a nested main loop, inside which the source still dispatches.
  g_source_set_can_recurse(source, TRUE);
  g_source_set_ready_time(source, -1);
  g_source_attach(source, context);
  return source;
}

}  // namespace

GlibExecutor::GlibExecutor(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_ref_thread_default())) {
  if (!context) g_main_context_unref(context_);
  static GSourceFuncs queueFuncs = {nullptr, nullptr, &GlibExecutor::dispatchQueue, nullptr, nullptr, nullptr};
  queueSource_ = attachOwnedSource(context_, this, &queueFuncs, "halvo posted work");
  static GSourceFuncs timerFuncs = {nullptr, nullptr, &GlibExecutor::dispatchTimers, nullptr, nullptr, nullptr};
  timerSource_ = attachOwnedSource(context_, this, &timerFuncs, "halvo timers");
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
    deadlines_.clear();
    timers.clear();
    queue.clear();
  }
  g_source_destroy(timerSource_);
  g_source_unref(timerSource_);
  g_source_destroy(queueSource_);
  g_source_unref(queueSource_);
  g_main_context_unref(context_);
}

void GlibExecutor::post(std::function<void()> work) {
  queue_.push_back(std::move(work));
  g_source_set_ready_time(queueSource_, 0);
}

gboolean GlibExecutor::dispatchQueue(GSource* source, GSourceFunc, gpointer) {
  ownerOf(source)->runQueue();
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
  // No sooner than asked, counted from now; a delay beyond any loop's life is capped at a year.
  constexpr gint64 kLongestMicroseconds = gint64{365} * 24 * 3600 * 1'000'000;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
  const gint64 deadline = g_get_monotonic_time() + std::clamp<gint64>(micros, 0, kLongestMicroseconds);
  const TimerId id = nextTimer_++;
  timers_.emplace(TimerKey{deadline, id}, std::move(work));
  deadlines_.emplace(id, deadline);
  armTimerSource();
  return id;
}

gboolean GlibExecutor::dispatchTimers(GSource* source, GSourceFunc, gpointer) {
  ownerOf(source)->fireDueTimers(g_source_get_time(source));
  return G_SOURCE_CONTINUE;
}

void GlibExecutor::fireDueTimers(gint64 now) {
  // Only timers due at this iteration and posted before it: one that a timer's work posts waits
  // for a later iteration, however short its delay, so that a timer posting timers cannot keep
  // the loop from its other sources. A nested loop inside one timer's work fires the next due
  // ones there; this dispatch then goes on with what is left.
  const TimerId postedBefore = nextTimer_;
  while (!timers_.empty()) {
    auto first = timers_.begin();
    if (first->first.first > now || first->first.second >= postedBefore) break;
    auto work = std::move(first->second);
    deadlines_.erase(first->first.second);
    timers_.erase(first);
    armTimerSource();
    runAtCallbackBoundary("A timer", [&work]() { work(); });
  }
  armTimerSource();
}

void GlibExecutor::armTimerSource() {
  g_source_set_ready_time(timerSource_, timers_.empty() ? -1 : timers_.begin()->first.first);
}

void GlibExecutor::cancelTimer(TimerId id) {
  auto found = deadlines_.find(id);
  if (found == deadlines_.end()) return;
  auto timer = timers_.find(TimerKey{found->second, id});
  deadlines_.erase(found);
  if (timer == timers_.end()) return;
  auto work = std::move(timer->second);
  timers_.erase(timer);
  armTimerSource();
  // `work` is destroyed last, after the executor's own state is consistent again.
}

}  // namespace halvo
