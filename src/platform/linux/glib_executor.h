#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>

#include <glib.h>

#include "base/executor.h"

namespace halvo {

// Runs posted work and timers on a GLib main context (the thread-default one when none is
// given). Posted work keeps its FIFO order through one source of our own rather than one GLib
// source per callable, whose dispatch order among equal priorities GLib does not promise.
// Timers share one source of our own for the same reason: when a busy loop comes back to
// several that are due, they fire in the order of their deadlines, and of their posting for
// equal deadlines, not in the order GLib happens to keep their sources in.
//
// The source may run inside a nested main loop (a modal dialog, drag and drop), so tasks go on
// while one runs; the work that started the nested loop simply continues after it, in order.
// One dispatch runs at most `kMaxWorkPerDispatch` callables, and none posted during it. While
// work is left over after a dispatch (a task that keeps yielding, a burst of posts), the source
// steps down below GTK's layout and drawing priorities until it runs dry, so windows keep
// redrawing while the work goes on.
//
// An exception thrown by posted work or a timer is logged and dropped; the loop goes on.
class GlibExecutor final : public Executor {
 public:
  static constexpr std::size_t kMaxWorkPerDispatch = 64;
  // The priority of posted work: that of I/O and input events.
  static constexpr int kPriority = G_PRIORITY_DEFAULT;
  // The priority while work is left over: below GTK's resizing (G_PRIORITY_HIGH_IDLE + 10) and
  // drawing (G_PRIORITY_HIGH_IDLE + 20).
  static constexpr int kBusyPriority = G_PRIORITY_DEFAULT_IDLE;

  explicit GlibExecutor(GMainContext* context = nullptr);
  ~GlibExecutor() override;
  GlibExecutor(const GlibExecutor&) = delete;
  GlibExecutor& operator=(const GlibExecutor&) = delete;

  void post(std::function<void()> work) override;
  TimerId postAfter(Duration delay, std::function<void()> work) override;
  void cancelTimer(TimerId id) override;
  const Clock& clock() const override { return clock_; }

  GMainContext* context() const { return context_; }

 private:
  // A timer's place in the firing order: its deadline on GLib's monotonic clock (microseconds),
  // then its id, which grows with every timer posted.
  using TimerKey = std::pair<gint64, TimerId>;

  static gboolean dispatchQueue(GSource* source, GSourceFunc, gpointer);
  static gboolean dispatchTimers(GSource* source, GSourceFunc, gpointer);
  void runQueue();
  void updateQueueSource();
  void fireDueTimers(gint64 now);
  void armTimerSource();

  GMainContext* context_;
  SystemClock clock_;
  std::deque<std::function<void()>> queue_;
  GSource* queueSource_ = nullptr;
  GSource* timerSource_ = nullptr;
  std::map<TimerKey, std::function<void()>> timers_;
  std::unordered_map<TimerId, gint64> deadlines_;
  TimerId nextTimer_ = 1;
};

}  // namespace halvo
