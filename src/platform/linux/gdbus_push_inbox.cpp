/*
 * Exports a D-Bus object whose one method, Deliver, hands a string payload to the push layer and
 * answers with an empty reply or one of two D-Bus errors. The registration's user data is a
 * heap-allocated weak reference to the push layer, which GDBus deletes through the destroy
 * notifier when the destructor unregisters the object. Because the reference is weak, the inbox
 * never keeps the push layer alive; once the push layer is gone, every call is answered as an
 * unknown method.
 */
#include "platform/linux/gdbus_push_inbox.h"

#include <string>
#include <utility>

#include "platform/platform_error.h"

namespace halvo {

namespace {

constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='com.vantrel.Halvo.Push1'>"
    "    <method name='Deliver'>"
    "      <arg name='payload' type='s' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const noexcept { g_dbus_node_info_unref(info); }
};

void handleCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  const auto push = static_cast<std::weak_ptr<PushLayer>*>(data)->lock();
  if (!push || std::string_view(method) != "Deliver") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "No such method.");
    return;
  }
  const gchar* payload = nullptr;
  gsize length = 0;
  // GDBus checks incoming arguments against the introspected signature before dispatch, so child 0
  // is the payload string.
  GVariant* text = g_variant_get_child_value(parameters, 0);
  payload = g_variant_get_string(text, &length);
  // The payload is passed with the length read from the variant, and it stays valid until the
  // child value is released on the next line.
  const std::optional<PushLayer::Refusal> refusal = push->deliver(std::string_view(payload, length));
  g_variant_unref(text);
  if (!refusal) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (*refusal == PushLayer::Refusal::invalidPayload) {
    g_dbus_method_invocation_return_dbus_error(invocation, std::string(GDBusPushInbox::kInvalidPayloadError).c_str(),
                                               "The payload is not a JSON object of at most 4096 bytes.");
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, std::string(GDBusPushInbox::kNotRegisteredError).c_str(),
                                               "This application is not registered for remote notifications.");
  }
}

// Only method calls are handled; the getter and setter stay null because the interface declares no
// properties.
const GDBusInterfaceVTable kVTable = {&handleCall, nullptr, nullptr, {nullptr}};

}  // namespace

GDBusPushInbox::GDBusPushInbox(GlibExecutor& executor, GDBusConnection* connection, std::shared_ptr<PushLayer> push)
    : connection_(GObjectPtr<GDBusConnection>::ref(connection)) {
  // The node info is needed only while registering, and it is released when the constructor
  // returns.
  const std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> node(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
  const std::string path(kObjectPath);
  GError* failure = nullptr;
  // GDBus dispatches method calls in the thread-default main context that is current at
  // registration, so this scope puts them on the executor's loop.
  ThreadDefaultContext scope(executor.context());
  registration_ = g_dbus_connection_register_object(
      connection_.get(), path.c_str(), node->interfaces[0], &kVTable, new std::weak_ptr<PushLayer>(std::move(push)),
      [](gpointer data) { delete static_cast<std::weak_ptr<PushLayer>*>(data); }, &failure);
  const GErrorPtr error(failure);
  // The GError's domain, code and message are used when GDBus supplied them; otherwise a fixed
  // domain and message are reported.
  if (registration_ == 0) {
    throw PlatformError(error ? g_quark_to_string(error->domain) : "g-dbus-error", error ? error->code : 0,
                        error ? error->message : "The push inbox could not be exported.");
  }
}

GDBusPushInbox::~GDBusPushInbox() {
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_.get(), registration_);
}

}  // namespace halvo
