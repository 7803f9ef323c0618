#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/task.h"
#include "platform/environment.h"
#include "platform/linux/display_activity.h"
#include "platform/linux/glib_executor.h"
#include "platform/linux/glib_ptr.h"
#include "platform/logger.h"

namespace halvo {

// What the login session tells about the user at the screen, each from the source that can tell
// in this kind of session:
// - in a Wayland session, the idle time comes from the compositor over the session bus, because
//   the X server of X clients there (XWayland) sees only their input and not the user's: GNOME's
//   org.gnome.Mutter.IdleMonitor (GetIdletime, milliseconds), else the freedesktop screen saver's
//   GetSessionIdleTime (milliseconds, as Plasma's screen locker answers it; in a Plasma Wayland
//   session it answers 0 every time, so idleness never makes the user away there);
// - in any other session, the idle time comes from the X server's screen-saver extension;
// - the displays' power always comes from the X server, when there is one that tells.
// Every source is optional: with none that answers, the idle time is unknown. The log says once
// which idle source is in use, and again only when another one takes over.
//
// Asking the compositor never blocks the loop: idleSeconds() answers with what the compositor
// said last and sends the next question, so a reader that asks once a second reads a value at most
// about a second old. One call of the source in use that fails or does not answer in time keeps
// the last answer, so that a single slow reply does not make an active user away for a tick; the
// idle time is unknown after two in a row, until the source answers again, and at once when the
// source's name changes hands. The source is found again when either name changes hands on the
// bus (a compositor that restarts, a screen saver that starts later).
//
// Lives on the main loop; its calls and bus signals hold it weakly.
class SessionDisplayActivity final : public DisplayActivity,
                                     public std::enable_shared_from_this<SessionDisplayActivity> {
 public:
  enum class IdleSource { none, x11ScreenSaver, compositorIdleMonitor, screenSaverService };

  static constexpr std::string_view kIdleMonitorName = "org.gnome.Mutter.IdleMonitor";
  static constexpr std::string_view kIdleMonitorPath = "/org/gnome/Mutter/IdleMonitor/Core";
  static constexpr std::string_view kScreenSaverName = "org.freedesktop.ScreenSaver";
  static constexpr std::string_view kScreenSaverPath = "/org/freedesktop/ScreenSaver";

  // A compositor that has not answered within this long counts as not answering.
  static constexpr int kCallTimeoutMs = 5000;

  // Whether `environment` describes a Wayland session: XDG_SESSION_TYPE is "wayland", or
  // WAYLAND_DISPLAY is set to a name.
  static bool isWaylandSession(const Environment& environment);

  // The fixed sentence the log says when `source` comes into use.
  static std::string_view logSentence(IdleSource source);

  // `display` is the X server's activity (it may answer none for both); `bus` is the session bus,
  // or null when there is none. In a Wayland session the search for the compositor's idle time
  // begins at once. `executor` runs the main loop and must outlive the object.
  static std::shared_ptr<SessionDisplayActivity> make(GlibExecutor& executor, bool waylandSession,
                                                      std::shared_ptr<DisplayActivity> display,
                                                      GDBusConnection* bus, std::shared_ptr<Logger> log);
  ~SessionDisplayActivity() override;
  SessionDisplayActivity(const SessionDisplayActivity&) = delete;
  SessionDisplayActivity& operator=(const SessionDisplayActivity&) = delete;

  std::optional<double> idleSeconds() override;
  std::optional<bool> screensAsleep() override;

  // The idle source in use; none until it is known.
  std::optional<IdleSource> idleSource() const { return source_; }

 private:
  SessionDisplayActivity(GlibExecutor& executor, bool waylandSession, std::shared_ptr<DisplayActivity> display,
                         GDBusConnection* bus, std::shared_ptr<Logger> log);

  struct Answer {
    IdleSource source = IdleSource::none;
    std::optional<double> seconds;
  };

  void watchNames();
  void ask();
  void adopt(Answer answer, bool searched);
  void use(IdleSource source);

  // Asks the compositor's sources in order and answers with the first that replies; `known` is
  // the source in use, asked alone when there is one.
  static Task<Answer> askCompositor(GObjectPtr<GDBusConnection> bus, std::optional<IdleSource> known,
                                    GMainContext* context, GObjectPtr<GCancellable> cancellable);
  static Task<void> asking(std::weak_ptr<SessionDisplayActivity> self, GObjectPtr<GDBusConnection> bus,
                           std::optional<IdleSource> known, std::uint64_t generation, GMainContext* context,
                           GObjectPtr<GCancellable> cancellable);
  static void onNameOwnerChanged(GDBusConnection* bus, const gchar* sender, const gchar* path,
                                 const gchar* interface, const gchar* signal, GVariant* parameters, gpointer data);

  GlibExecutor& executor_;
  const bool wayland_;
  std::shared_ptr<DisplayActivity> display_;
  GObjectPtr<GDBusConnection> bus_;
  std::shared_ptr<Logger> log_;
  GObjectPtr<GCancellable> cancellable_;
  guint nameWatches_[2] = {0, 0};
  // The source in use, once known; the last one the log named.
  std::optional<IdleSource> source_;
  std::optional<IdleSource> logged_;
  // The compositor's last answer.
  std::optional<double> idle_;
  // Calls of the source in use that failed in a row since it last answered.
  int failures_ = 0;
  // A question to the compositor is under way.
  bool asking_ = false;
  // The source must be searched for again before it is asked.
  bool search_ = true;
  // Moves on whenever a name changes hands, so that an answer to an older question is not taken
  // for the source now in use.
  std::uint64_t generation_ = 0;
};

}  // namespace halvo
