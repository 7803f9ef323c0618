#pragma once

#include <gio/gio.h>

#include <memory>
#include <utility>

#include "base/suspend.h"
#include "platform/linux/callback_boundary.h"
#include "platform/linux/glib_ptr.h"

namespace halvo {

using AsyncResultPtr = GObjectPtr<GAsyncResult>;

namespace detail {

// The GAsyncReadyCallback of every awaited GIO call. GIO calls it exactly once, so it owns the
// resumer it is given; a result that arrives after the task stopped waiting (it was cancelled, or
// its executor is gone) is dropped, and with it whatever the operation produced.
inline void resumeWithAsyncResult(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Resumer<AsyncResultPtr>> resumer(static_cast<Resumer<AsyncResultPtr>*>(data));
  runAtCallbackBoundary("A GIO completion", [&resumer, result]() { resumer->resume(AsyncResultPtr::ref(result)); });
}

}  // namespace detail

// Awaits one asynchronous call in GIO's style: `start(callback, userData)` begins the call
// (passing `cancellable` itself where the call takes one) and the task resumes with the call's
// GAsyncResult, to be handed to the matching _finish function.
//
// The call is started with `context` as the thread-default main context, so its callback is
// dispatched on the loop the executor runs. When the awaiting task is cancelled, the task resumes
// at once with `Cancelled` and `cancellable` is cancelled, which stops the operation; its late
// callback then only releases the result.
template <class Start>
auto awaitGio(GMainContext* context, GCancellable* cancellable, Start start) {
  return suspendUntil<AsyncResultPtr>([context, cancellable = GObjectPtr<GCancellable>::ref(cancellable),
                                       start = std::move(start)](Resumer<AsyncResultPtr> resumer) mutable {
    resumer.onCancel([cancellable](Resumer<AsyncResultPtr>& self) {
      self.fail(Cancelled{});
      if (cancellable) g_cancellable_cancel(cancellable.get());
    });
    ThreadDefaultContext scope(context);
    start(&detail::resumeWithAsyncResult, new Resumer<AsyncResultPtr>(std::move(resumer)));
  });
}

}  // namespace halvo
