#include "platform/linux/pixbuf_picture_decoder.h"

#include <gio/gio.h>

#include <memory>
#include <utility>

#include "platform/linux/gio_awaitable.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/pixbuf_decoding.h"

namespace halvo {
namespace {

struct Job {
  std::string bytes;
  PictureDecoder::Request request;
};

void deletePicture(gpointer picture) { delete static_cast<Picture*>(picture); }

// Runs on a worker thread and touches nothing but the task's own data.
void decodeOnWorker(GTask* task, gpointer, gpointer data, GCancellable* cancellable) {
  const auto* job = static_cast<const Job*>(data);
  if (g_cancellable_is_cancelled(cancellable)) {
    g_task_return_pointer(task, nullptr, nullptr);
    return;
  }
  std::optional<Picture> picture = decodePicture(job->bytes, job->request);
  g_task_return_pointer(task, picture ? new Picture(*std::move(picture)) : nullptr, &deletePicture);
}

Task<std::optional<Picture>> decodeInTask(GMainContext* context, std::string bytes, PictureDecoder::Request request) {
  const auto cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  auto job = std::make_unique<Job>(Job{std::move(bytes), request});
  auto finishing = awaitGio(context, cancellable.get(),
                            [&job, cancellable](GAsyncReadyCallback callback, gpointer userData) {
                              GTask* task = g_task_new(nullptr, cancellable.get(), callback, userData);
                              g_task_set_task_data(task, job.release(),
                                                   [](gpointer data) { delete static_cast<Job*>(data); });
                              g_task_run_in_thread(task, &decodeOnWorker);
                              // The running task holds its own reference until it has returned.
                              g_object_unref(task);
                            });
  const AsyncResultPtr result = co_await std::move(finishing);
  std::unique_ptr<Picture> picture(
      static_cast<Picture*>(g_task_propagate_pointer(G_TASK(result.get()), nullptr)));
  if (!picture) co_return std::nullopt;
  co_return std::move(*picture);
}

}  // namespace

PixbufPictureDecoder::PixbufPictureDecoder(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_ref_thread_default())) {
  // g_main_context_ref_thread_default gave a reference of its own.
  if (!context) g_main_context_unref(context_);
}

PixbufPictureDecoder::~PixbufPictureDecoder() { g_main_context_unref(context_); }

Task<std::optional<Picture>> PixbufPictureDecoder::decode(std::string bytes, Request request) {
  return decodeInTask(context_, std::move(bytes), request);
}

}  // namespace halvo
