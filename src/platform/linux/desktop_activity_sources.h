#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string_view>

#include "base/spawn.h"
#include "base/task.h"
#include "platform/activity_sources.h"
#include "platform/linux/display_activity.h"
#include "platform/linux/glib_executor.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/glib_signal.h"

namespace halvo {

// The activity sources of a Linux desktop:
// - sleep and wake: logind's PrepareForSleep on the system bus (no inhibitor is taken, so what
//   is sent before sleeping goes out as best effort);
// - the session on the console and the screen lock: the Active and LockedHint properties of our
//   logind session (GetSession("auto"), else GetSessionByPID), read from a proxy's cached
//   properties and watched through their changes, with the session bus's screen saver
//   (ActiveChanged) as a second source of locks;
// - the displays' power and the idle time: the session's display activity, when one is given
//   (SessionDisplayActivity: the compositor's idle time in a Wayland session, the X server's in others);
// - uptime: CLOCK_MONOTONIC, which stands still while the system sleeps.
// Each part is optional: a missing bus, a name nobody owns or a call that fails leaves that part
// silent, and the rest keeps working. Signals count only from the current owner of the name they
// are expected from.
class DesktopActivitySources final : public ActivitySources,
                                     public std::enable_shared_from_this<DesktopActivitySources> {
 public:
  static constexpr std::string_view kLogindName = "org.freedesktop.login1";
  static constexpr std::string_view kLogindPath = "/org/freedesktop/login1";
  static constexpr std::string_view kManagerInterface = "org.freedesktop.login1.Manager";
  static constexpr std::string_view kSessionInterface = "org.freedesktop.login1.Session";
  static constexpr std::string_view kScreenSaverName = "org.freedesktop.ScreenSaver";
  static constexpr std::string_view kScreenSaverPath = "/org/freedesktop/ScreenSaver";

  // `executor` runs the main loop and must outlive the sources; without `display` the idle time
  // is unknown and the displays never report sleeping.
  static std::shared_ptr<DesktopActivitySources> make(GlibExecutor& executor,
                                                      std::shared_ptr<DisplayActivity> display);
  ~DesktopActivitySources() override;
  DesktopActivitySources(const DesktopActivitySources&) = delete;
  DesktopActivitySources& operator=(const DesktopActivitySources&) = delete;

  void start(EventHandler handler) override;
  void stop() override;
  std::optional<ConsoleSession> consoleSession() const override;
  double idleSeconds() override;
  void poll() override;
  double uptimeSeconds() const override;

 private:
  DesktopActivitySources(GlibExecutor& executor, std::shared_ptr<DisplayActivity> display);

  // Finds the buses, proxies and session of one watch; each ends quietly at the first part that
  // is missing. `cancellable` names the watch: a part found after it ended is dropped.
  static Task<void> watchLogind(std::weak_ptr<DesktopActivitySources> sources, GMainContext* context,
                                GObjectPtr<GCancellable> cancellable);
  static Task<void> watchScreenSaver(std::weak_ptr<DesktopActivitySources> sources, GMainContext* context,
                                     GObjectPtr<GCancellable> cancellable);

  bool isCurrentWatch(GCancellable* cancellable) const;
  void adoptManager(GObjectPtr<GDBusProxy> manager);
  void adoptSession(GObjectPtr<GDBusProxy> session);
  void adoptScreenSaver(GObjectPtr<GDBusProxy> screenSaver);
  void report(ActivityEvent event);

  static void onManagerSignal(GDBusProxy* proxy, const gchar* sender, const gchar* signal, GVariant* parameters,
                              gpointer self);
  static void onSessionChanged(GDBusProxy* proxy, GVariant* changed, const gchar* const* invalidated, gpointer self);
  static void onScreenSaverSignal(GDBusProxy* proxy, const gchar* sender, const gchar* signal, GVariant* parameters,
                                  gpointer self);

  GlibExecutor& executor_;
  std::shared_ptr<DisplayActivity> display_;
  EventHandler handler_;
  // Present while watching.
  GObjectPtr<GCancellable> cancellable_;
  TaskHandle logindWatch_;
  TaskHandle screenSaverWatch_;
  GObjectPtr<GDBusProxy> manager_;
  GObjectPtr<GDBusProxy> session_;
  GObjectPtr<GDBusProxy> screenSaver_;
  SignalConnection managerSignal_;
  SignalConnection sessionChanged_;
  SignalConnection screenSaverSignal_;
  // The displays' state as the last poll found it.
  bool screensAsleep_ = false;
};

}  // namespace halvo
