/*
 * Starts a program with piped standard input and output and silenced standard error, and wraps it
 * in a ChildProcess whose pipe I/O GIO completes on the executor's loop. Writes are queued and
 * sent one at a time: pump starts each write, and every completion calls pump again, so bytes
 * reach the child in the order they were written. A requested close waits until the queue drains.
 * All mutable state lives in a shared State, so completions that outlive the wrapper find nothing
 * to update.
 */
#include "platform/linux/gio_process_launcher.h"

#include <gio/gio.h>
#include <signal.h>

#include <deque>
#include <string>
#include <utility>

#include "platform/linux/gio_awaitable.h"
#include "platform/linux/glib_ptr.h"
#include "platform/platform_error.h"

namespace halvo {

namespace {

// Each read takes whatever has arrived, up to this much.
constexpr gsize kReadSize = 64 * 1024;

class GioChildProcess final : public ChildProcess {
 public:
  GioChildProcess(GMainContext* context, GObjectPtr<GSubprocess> process)
      : state_(std::make_shared<State>()) {
    state_->context = context;
    state_->process = std::move(process);
    state_->input = GObjectPtr<GOutputStream>::ref(g_subprocess_get_stdin_pipe(state_->process.get()));
    state_->output = GObjectPtr<GInputStream>::ref(g_subprocess_get_stdout_pipe(state_->process.get()));
    state_->cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  }

  ~GioChildProcess() override {
    // Writes still queued would only go to a child nobody listens to any more.
    g_cancellable_cancel(state_->cancellable.get());
  }

  void write(std::string bytes) override {
    // Once closeInput has been called nothing more is queued, and an empty string is dropped so
    // that no zero-length write starts.
    if (state_->closeRequested || bytes.empty()) return;
    state_->queue.push_back(std::move(bytes));
    pump(state_);
  }

  void closeInput() override {
    state_->closeRequested = true;
    pump(state_);
  }

  Task<std::optional<std::string>> read() override { return readNext(state_); }

  // Forces the child to exit and cancels any pending read or write. The killed flag also makes
  // pump discard the queue and makes readNext return an empty optional without reading.
  void kill() override {
    state_->killed = true;
    g_subprocess_force_exit(state_->process.get());
    g_cancellable_cancel(state_->cancellable.get());
  }

 private:
  struct State {
    GMainContext* context = nullptr;
    GObjectPtr<GSubprocess> process;
    GObjectPtr<GOutputStream> input;
    GObjectPtr<GInputStream> output;
    // Cancelled when the child is killed or dropped: ends pending reads and writes at once.
    GObjectPtr<GCancellable> cancellable;
    std::deque<std::string> queue;
    bool writing = false;
    bool closeRequested = false;
    bool inputClosed = false;
    bool killed = false;
  };

  // One write in flight; it owns its bytes, so they stay valid whatever happens to the process.
  struct Write {
    std::weak_ptr<State> state;
    std::string bytes;
  };

  // At most one write is in flight at a time. With write("a"), write("b") and then closeInput(),
  // "a" starts at once and "b" waits in the queue. When "a" completes, wrote calls pump, which
  // starts "b". When "b" completes, the queue is empty and a close was requested, so the pipe is
  // closed, and inputClosed stops any further pump.
  static void pump(const std::shared_ptr<State>& state) {
    if (state->writing || state->inputClosed) return;
    // When the child was killed or nothing is queued, the pipe is closed only if closeInput was
    // called; otherwise it stays open for later writes.
    if (state->queue.empty() || state->killed) {
      if (state->closeRequested) {
        state->inputClosed = true;
        state->queue.clear();
        // Closing a pipe does not block.
        g_output_stream_close(state->input.get(), nullptr, nullptr);
      }
      return;
    }
    auto* write = new Write{state, std::move(state->queue.front())};
    state->queue.pop_front();
    state->writing = true;
    // The completion is dispatched in the thread-default context that is current when the write
    // starts, which is the executor's loop.
    ThreadDefaultContext scope(state->context);
    g_output_stream_write_all_async(state->input.get(), write->bytes.data(), write->bytes.size(), G_PRIORITY_DEFAULT,
                                    state->cancellable.get(), &GioChildProcess::wrote, write);
  }

  static void wrote(GObject* stream, GAsyncResult* result, gpointer data) {
    // Takes back ownership of the Write that pump allocated, so it is freed on every return path.
    std::unique_ptr<Write> write(static_cast<Write*>(data));
    GError* failure = nullptr;
    const bool written =
        g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, &failure);
    const GErrorPtr error(failure);
    const auto state = write->state.lock();
    if (!state) return;
    state->writing = false;
    // A child that stopped reading gets nothing more.
    if (!written) state->queue.clear();
    pump(state);
  }

  static Task<std::optional<std::string>> readNext(std::shared_ptr<State> state) {
    if (state->killed) co_return std::nullopt;
    auto reading = awaitGio(state->context, state->cancellable.get(),
                            [state](GAsyncReadyCallback callback, gpointer data) {
                              g_input_stream_read_bytes_async(state->output.get(), kReadSize, G_PRIORITY_DEFAULT,
                                                              state->cancellable.get(), callback, data);
                            });
    const AsyncResultPtr result = co_await std::move(reading);
    GError* failure = nullptr;
    const GBytesPtr bytes(g_input_stream_read_bytes_finish(state->output.get(), result.get(), &failure));
    const GErrorPtr error(failure);
    gsize size = 0;
    const void* data = bytes ? g_bytes_get_data(bytes.get(), &size) : nullptr;
    // A read error (including cancellation by kill or the destructor) and a zero-byte read at end
    // of stream all end the output with an empty optional.
    if (error || data == nullptr || size == 0) co_return std::nullopt;
    co_return std::string(static_cast<const char*>(data), size);
  }

  std::shared_ptr<State> state_;
};

}  // namespace

// With SIGPIPE ignored, a write to a child that closed its input fails with an error, which wrote
// turns into dropping the queue, instead of ending this process.
GioProcessLauncher::GioProcessLauncher(GlibExecutor& executor) : executor_(executor) {
  ::signal(SIGPIPE, SIG_IGN);
}

std::shared_ptr<ChildProcess> GioProcessLauncher::launch(const std::filesystem::path& program) {
  const GObjectPtr<GSubprocessLauncher> launcher = GObjectPtr<GSubprocessLauncher>::adopt(g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                    G_SUBPROCESS_FLAGS_STDERR_SILENCE)));
  // The program runs with no arguments; argv holds only its path and the terminating null.
  const gchar* const argv[] = {program.c_str(), nullptr};
  GError* failure = nullptr;
  GObjectPtr<GSubprocess> process =
      GObjectPtr<GSubprocess>::adopt(g_subprocess_launcher_spawnv(launcher.get(), argv, &failure));
  const GErrorPtr error(failure);
  if (!process) {
    throw PlatformError(error ? g_quark_to_string(error->domain) : "g-spawn-error", error ? error->code : 0,
                        error ? error->message : "The program could not be started.");
  }
  // The executor's context is passed on so that every read and write completion is dispatched on
  // its loop.
  return std::make_shared<GioChildProcess>(executor_.context(), std::move(process));
}

}  // namespace halvo
