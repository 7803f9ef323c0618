#pragma once

#include <gio/gio.h>

#include <memory>
#include <string_view>

#include "platform/linux/glib_executor.h"
#include "platform/linux/glib_ptr.h"
#include "platform/push_layer.h"

namespace halvo {

// The push layer's inbox on the session bus: the object kObjectPath with the interface
// com.vantrel.Halvo.Push1, whose one method `Deliver(s payload)` hands a remote notification's
// payload (JSON text) to the push layer. A refused payload gets one of the two D-Bus errors and
// nothing else happens; the error texts never repeat the payload. The object is exported on the
// connection for the inbox's lifetime; the bus name under which callers find it is the
// application's own.
class GDBusPushInbox {
 public:
  static constexpr std::string_view kObjectPath = "/com/vantrel/Halvo/Push";
  static constexpr std::string_view kInterface = "com.vantrel.Halvo.Push1";
  static constexpr std::string_view kInvalidPayloadError = "com.vantrel.Halvo.Push1.Error.InvalidPayload";
  static constexpr std::string_view kNotRegisteredError = "com.vantrel.Halvo.Push1.Error.NotRegistered";

  // Exports the object; method calls are answered on the executor's loop. Throws PlatformError
  // when the object cannot be exported (another object holds the path on this connection).
  GDBusPushInbox(GlibExecutor& executor, GDBusConnection* connection, std::shared_ptr<PushLayer> push);
  ~GDBusPushInbox();
  GDBusPushInbox(const GDBusPushInbox&) = delete;
  GDBusPushInbox& operator=(const GDBusPushInbox&) = delete;

 private:
  GObjectPtr<GDBusConnection> connection_;
  guint registration_ = 0;
};

}  // namespace halvo
