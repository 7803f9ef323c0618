#pragma once

#include <deque>
#include <functional>
#include <map>

#include <glib.h>

#include "base/executor.h"

namespace halvo {

// Runs posted work and timers on a GLib main context (the thread-default one when none is
// given). Posted work keeps its FIFO order through one idle source of our own rather than one
// GLib source per callable, whose dispatch order among equal priorities GLib does not promise.
class GlibExecutor final : public Executor {
 public:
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
  struct Timer {
    GlibExecutor* owner;
    TimerId id;
    GSource* source;
    std::function<void()> work;
  };

  static gboolean drainQueue(gpointer self);
  static gboolean fireTimer(gpointer timer);
  void scheduleDrain();

  GMainContext* context_;
  SystemClock clock_;
  std::deque<std::function<void()>> queue_;
  GSource* drainSource_ = nullptr;
  std::map<TimerId, Timer*> timers_;
  TimerId nextTimer_ = 1;
};

}  // namespace halvo
