#include "platform/linux/gdbus_launcher_badge.h"

#include <cstdint>
#include <utility>

namespace halvo {

GDBusLauncherBadge::GDBusLauncherBadge(GDBusConnection* connection, std::string desktopFile)
    : connection_(GObjectPtr<GDBusConnection>::ref(connection)), applicationUri_("application://" + desktopFile) {}

void GDBusLauncherBadge::show(int count) {
  const bool visible = count > 0;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(visible ? std::int64_t{count} : 0));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(visible ? TRUE : FALSE));
  const std::string interface(kInterface);
  const std::string signal(kSignal);
  const std::string path(kObjectPath);
  // A badge that cannot be sent (the bus went away) is not worth more than the count it shows.
  g_dbus_connection_emit_signal(connection_.get(), nullptr, path.c_str(), interface.c_str(), signal.c_str(),
                                g_variant_new("(sa{sv})", applicationUri_.c_str(), &properties), nullptr);
}

}  // namespace halvo
