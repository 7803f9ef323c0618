#pragma once

#include <glib-object.h>

#include <utility>

#include "platform/linux/glib_ptr.h"

namespace halvo {

// One handler connected to a GObject signal, disconnected when this goes away, so that a handler
// can never run for an owner that is already gone. It holds a reference to the instance, which
// therefore outlives the connection.
class SignalConnection {
 public:
  SignalConnection() = default;

  template <class Handler>
  static SignalConnection connect(gpointer instance, const char* signal, Handler handler, gpointer data) {
    SignalConnection connection;
    connection.instance_ = GObjectPtr<GObject>::ref(G_OBJECT(instance));
    connection.id_ = g_signal_connect(instance, signal, G_CALLBACK(handler), data);
    return connection;
  }

  SignalConnection(SignalConnection&& other) noexcept
      : instance_(std::move(other.instance_)), id_(std::exchange(other.id_, 0)) {}
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      instance_ = std::move(other.instance_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection() { disconnect(); }

  void disconnect() noexcept {
    // Disposing an object (destroying a widget) has already removed every handler it had.
    if (id_ != 0 && instance_ && g_signal_handler_is_connected(instance_.get(), id_)) {
      g_signal_handler_disconnect(instance_.get(), id_);
    }
    id_ = 0;
    instance_.reset();
  }

 private:
  GObjectPtr<GObject> instance_;
  gulong id_ = 0;
};

}  // namespace halvo
