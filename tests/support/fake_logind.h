#pragma once

// Drives the fake logind of a test session started with --system-bus (tests/harness/fake_logind.py)
// from inside a test, over the process's own system bus connection.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/glib_ptr.h"

namespace halvo::test {

// Drives the fake logind through its control interface. Each call returns once the fake has done
// what it was asked, signals included, so their messages are already on their way to us.
class FakeLogind {
 public:
  FakeLogind() {
    GError* rawError = nullptr;
    bus_ = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &rawError));
    GErrorPtr error(rawError);
    if (!bus_) ADD_FAILURE() << "no system bus: " << (error ? error->message : "");
  }

  void prepareForSleep(bool sleeping) { command("PrepareForSleep", g_variant_new("(b)", sleeping)); }
  void setActive(bool active) { command("SetActive", g_variant_new("(b)", active)); }
  void setLockedHint(bool locked) { command("SetLockedHint", g_variant_new("(b)", locked)); }
  void refuseGetSession(bool refuse) { command("RefuseGetSession", g_variant_new("(b)", refuse)); }

  // The manager and session methods called so far, as "Interface.Method".
  std::vector<std::string> calls() {
    std::vector<std::string> names;
    GVariant* reply = call("Calls", nullptr);
    if (!reply) return names;
    GVariantIter* iterator = nullptr;
    g_variant_get(reply, "(as)", &iterator);
    const gchar* name = nullptr;
    while (g_variant_iter_next(iterator, "&s", &name)) names.emplace_back(name);
    g_variant_iter_free(iterator);
    g_variant_unref(reply);
    return names;
  }

  GDBusConnection* bus() const { return bus_.get(); }

 private:
  // The reply, which the caller releases; none (and a test failure) when the call failed.
  GVariant* call(const char* method, GVariant* parameters) {
    if (!bus_) {
      if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
      return nullptr;
    }
    GError* rawError = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.login1", "/com/vantrel/Halvo/Test/FakeLogind", "com.vantrel.Halvo.Test.FakeLogind",
        method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &rawError);
    GErrorPtr error(rawError);
    if (!reply) ADD_FAILURE() << "fake logind " << method << ": " << (error ? error->message : "");
    return reply;
  }

  void command(const char* method, GVariant* parameters) {
    if (GVariant* reply = call(method, parameters)) g_variant_unref(reply);
  }

  GObjectPtr<GDBusConnection> bus_;
};

}  // namespace halvo::test
