#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>

#include "platform/launcher_badge.h"
#include "platform/linux/glib_ptr.h"

namespace halvo {

// The launcher badge of desktops that follow the Unity launcher-entry convention (dock and panel
// launchers of GNOME extensions, KDE Plasma, Plank and others): each change is one broadcast
// signal `com.canonical.Unity.LauncherEntry.Update` on the session bus, naming the application by
// its desktop file ("application://<desktop file name>") with the properties "count" (int64) and
// "count-visible" (Boolean). Launchers keep the latest value they heard; nothing is exported and
// nothing is called, so a desktop without such a launcher costs one signal.
class GDBusLauncherBadge final : public LauncherBadge {
 public:
  static constexpr std::string_view kInterface = "com.canonical.Unity.LauncherEntry";
  static constexpr std::string_view kSignal = "Update";
  static constexpr std::string_view kObjectPath = "/com/vantrel/Halvo/LauncherEntry";

  // `desktopFile` is the application's desktop file name, "com.vantrel.Halvo.desktop".
  GDBusLauncherBadge(GDBusConnection* connection, std::string desktopFile);

  // "application://" and the desktop file name.
  const std::string& applicationUri() const { return applicationUri_; }

  void show(int count) override;

 private:
  GObjectPtr<GDBusConnection> connection_;
  std::string applicationUri_;
};

}  // namespace halvo
