#include "notification-service/notification_service_production.h"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/spawn.h"
#include "notification-service/host_connection.h"
#include "notification-service/notification_service.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "platform/linux/gio_awaitable.h"
#include "platform/linux/glib_executor.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/pixbuf_thumbnailer.h"
#include "platform/linux/secret_keychain.h"
#include "platform/linux/soup_transport.h"
#include "shared/halvo_origins.h"
#include "shared/installation_renewal_client.h"
#include "shared/installation_renewal_store.h"
#include "shared/notification_preview.h"
#include "shared/notification_preview_context.h"

namespace halvo {

namespace {

// Each read takes whatever has arrived, up to this much.
constexpr gsize kReadSize = 64 * 1024;
// After the last delivery, work already posted (cancelled tasks unwinding, transfers closing)
// gets this many loop iterations to end before the program does; it needs a handful.
constexpr int kMaxDrainIterations = 1000;

// The host reads our standard output as the protocol and nothing else, and the service logs
// nothing: whatever GLib or a library on it would print is dropped.
void silenceLogging() {
  g_log_set_writer_func([](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
                        nullptr, nullptr);
  g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  g_set_print_handler([](const gchar*) {});
  g_set_printerr_handler([](const gchar*) {});
}

// Lines are small and the host reads them as they come, so a plain write serves. A host that
// has gone away gets nothing more; the service still ends in the ordinary way.
void writeToHost(std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Hands standard input to the connection as it arrives, without ever blocking the main loop,
// until it ends or fails.
Task<void> readInput(GMainContext* context, GObjectPtr<GInputStream> stream,
                     std::shared_ptr<HostConnection> connection) {
  for (;;) {
    auto reading = awaitGio(context, nullptr, [input = stream.get()](GAsyncReadyCallback callback, gpointer data) {
      g_input_stream_read_bytes_async(input, kReadSize, G_PRIORITY_DEFAULT, nullptr, callback, data);
    });
    const AsyncResultPtr result = co_await std::move(reading);
    GError* failure = nullptr;
    const GBytesPtr bytes(g_input_stream_read_bytes_finish(stream.get(), result.get(), &failure));
    const GErrorPtr error(failure);
    gsize size = 0;
    const void* data = bytes ? g_bytes_get_data(bytes.get(), &size) : nullptr;
    if (error || data == nullptr || size == 0) break;
    connection->receive(std::string_view(static_cast<const char*>(data), size));
  }
}

}  // namespace

int runNotificationService() {
  silenceLogging();
  // A host that closes its end early must not end the service with a signal in the middle of a
  // renewal; the write fails instead and the renewal completes.
  ::signal(SIGPIPE, SIG_IGN);

  // The shared renewal client, installed below, keeps its transport (on this executor) and its
  // store (on this keychain) until static destruction; both therefore live as long as it does.
  static GlibExecutor executor;
  static const std::shared_ptr<SecretKeychain> keychain = std::make_shared<SecretKeychain>();

  const Bundle bundle = Bundle::main();
  const auto environment = std::make_shared<const ProcessEnvironment>();
  HalvoOrigins::configure(environment, bundle);

  const auto factory = std::make_shared<SoupTransportFactory>(executor);
  InstallationRenewalClient::installShared(InstallationRenewalStore::makeDefault(*keychain), factory);

  NotificationService::Platform platform;
  platform.contextStore = std::make_shared<const NotificationPreviewContext::Store>(
      keychain, NotificationPreviewContext::Store::Configuration::fromBundle(bundle), executor.clock());
  platform.transportFactory = factory;
  platform.imageDecoder = std::make_shared<PixbufThumbnailer>(executor.context());
  // Without a bundle identifier there is no private folder to put images in, and none are shown.
  if (const std::optional<std::string> bundleId = bundle.identifier()) {
    platform.imageFolder = [environment, bundleId = *bundleId]() {
      return NotificationPreview::Image::programFolder(*environment, bundleId);
    };
  }
  const std::shared_ptr<NotificationService> service = NotificationService::make(
      executor, NotificationService::productionCollaborators(std::move(platform), executor.clock()));

  bool finished = false;
  const auto connection = std::make_shared<HostConnection>(service, &writeToHost, [&finished]() { finished = true; });
  // However reading ends (the input closed, a read failed, or an error of our own), the input
  // counts as ended, so that the pending request is still delivered and the program exits.
  spawn(executor,
        readInput(executor.context(), GObjectPtr<GInputStream>::adopt(g_unix_input_stream_new(STDIN_FILENO, FALSE)),
                  connection),
        [connection](Outcome<void>) { connection->endOfInput(); });

  while (!finished) g_main_context_iteration(executor.context(), TRUE);
  for (int i = 0; i < kMaxDrainIterations && g_main_context_iteration(executor.context(), FALSE); ++i) {
  }
  return 0;
}

}  // namespace halvo
