#pragma once

// Another client of the test session's bus, with a connection (and unique name) of its own, for
// integration tests that call the application's objects as a stranger would or emit signals the
// application must not believe. Needs GLib, so only integration and GUI tests include it.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/linux/glib_ptr.h"
#include "support/deadlines.h"
#include "support/run_on_loop.h"

namespace halvo::test {

class BusClient {
 public:
  // A reply: its error name when it is an error, else its body.
  struct Reply {
    std::optional<std::string> errorName;
    GVariant* body = nullptr;  // owned by `message`
    GObjectPtr<GDBusMessage> message;
  };

  BusClient() {
    GError* failure = nullptr;
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &failure));
    if (address) {
      connection_ = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
          address.get(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &failure));
    }
    const GErrorPtr error(failure);
    if (!connection_) throw std::runtime_error(std::string("bus client: ") + (error ? error->message : "no bus"));
  }
  ~BusClient() { g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr); }
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  GDBusConnection* connection() const { return connection_.get(); }
  std::string uniqueName() const { return g_dbus_connection_get_unique_name(connection_.get()); }

  // Calls a method and iterates `context` until the reply is in. `context` must be this thread's
  // default context, where the reply is dispatched; when the callee lives in this process, it is
  // also the loop that answers.
  Reply call(GMainContext* context, const std::string& destination, const std::string& path,
             const std::string& interface, const std::string& method, GVariant* arguments,
             std::chrono::milliseconds limit = kHangLimit) {
    GObjectPtr<GDBusMessage> message = GObjectPtr<GDBusMessage>::adopt(
        g_dbus_message_new_method_call(destination.c_str(), path.c_str(), interface.c_str(), method.c_str()));
    if (arguments) g_dbus_message_set_body(message.get(), arguments);
    struct Pending {
      GObjectPtr<GDBusMessage> reply;
      bool done = false;
    } pending;
    g_dbus_connection_send_message_with_reply(
        connection_.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, static_cast<gint>(limit.count()), nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          pending->reply = GObjectPtr<GDBusMessage>::adopt(
              g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, nullptr));
          pending->done = true;
        },
        &pending);
    // The reply comes on the thread-default context, which must be `context`.
    const bool answered = iterateUntil(
        context, [&pending]() { return pending.done; }, limit + std::chrono::milliseconds(1000));
    Reply reply;
    if (!answered || !pending.reply) {
      ADD_FAILURE() << "no reply to " << method;
      reply.errorName = "no reply";
      return reply;
    }
    reply.message = std::move(pending.reply);
    if (g_dbus_message_get_message_type(reply.message.get()) == G_DBUS_MESSAGE_TYPE_ERROR) {
      reply.errorName = g_dbus_message_get_error_name(reply.message.get());
    } else {
      reply.body = g_dbus_message_get_body(reply.message.get());
    }
    return reply;
  }

  // Emits a signal from this connection, to everyone or (with a destination) to one peer only.
  void emitSignal(const std::optional<std::string>& destination, const std::string& path,
                  const std::string& interface, const std::string& signal, GVariant* arguments) {
    GError* failure = nullptr;
    g_dbus_connection_emit_signal(connection_.get(), destination ? destination->c_str() : nullptr, path.c_str(),
                                  interface.c_str(), signal.c_str(), arguments, &failure);
    const GErrorPtr error(failure);
    if (error) ADD_FAILURE() << "cannot emit " << signal << ": " << error->message;
    g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
  }

 private:
  GObjectPtr<GDBusConnection> connection_;
};

}  // namespace halvo::test
