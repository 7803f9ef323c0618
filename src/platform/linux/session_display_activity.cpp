#include "platform/linux/session_display_activity.h"

#include <iterator>
#include <string>
#include <utility>

#include "base/spawn.h"
#include "platform/linux/callback_boundary.h"
#include "platform/linux/gio_awaitable.h"

namespace halvo {

namespace {

struct GVariantUnref {
  void operator()(GVariant* variant) const noexcept { g_variant_unref(variant); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// One of the compositor's idle sources: where it is asked and how its answer reads.
struct CompositorSource {
  SessionDisplayActivity::IdleSource source;
  std::string_view name;
  std::string_view path;
  const char* method;
  const char* replyType;
};

constexpr CompositorSource kCompositorSources[] = {
    {SessionDisplayActivity::IdleSource::compositorIdleMonitor, SessionDisplayActivity::kIdleMonitorName,
     SessionDisplayActivity::kIdleMonitorPath, "GetIdletime", "(t)"},
    {SessionDisplayActivity::IdleSource::screenSaverService, SessionDisplayActivity::kScreenSaverName,
     SessionDisplayActivity::kScreenSaverPath, "GetSessionIdleTime", "(u)"},
};

// Seconds from a reply of `source`'s method, which has its reply type already. Both count in
// milliseconds.
double secondsOf(const CompositorSource& source, GVariant* reply) {
  if (source.source == SessionDisplayActivity::IdleSource::compositorIdleMonitor) {
    guint64 milliseconds = 0;
    g_variant_get(reply, "(t)", &milliseconds);
    return static_cast<double>(milliseconds) / 1000.0;
  }
  guint32 milliseconds = 0;
  g_variant_get(reply, "(u)", &milliseconds);
  return static_cast<double>(milliseconds) / 1000.0;
}

// The idle seconds `source` answers, or none when its call fails: nobody owns the name, the
// owner does not have the method (GNOME's screen saver lacks GetSessionIdleTime), it answers
// something else, or it does not answer in time. Nothing is started on the bus to answer it.
Task<std::optional<double>> askSource(GObjectPtr<GDBusConnection> bus, const CompositorSource& source,
                                      GMainContext* context, GObjectPtr<GCancellable> cancellable) {
  GCancellable* cancel = cancellable.get();
  GDBusConnection* connection = bus.get();
  const std::string name(source.name);
  const std::string path(source.path);
  auto calling = awaitGio(context, cancel, [connection, &name, &path, &source, cancel](GAsyncReadyCallback callback,
                                                                                     gpointer data) {
    g_dbus_connection_call(connection, name.c_str(), path.c_str(), name.c_str(), source.method, nullptr,
                           G_VARIANT_TYPE(source.replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           SessionDisplayActivity::kCallTimeoutMs, cancel, callback, data);
  });
  AsyncResultPtr result = co_await calling;
  GError* rawError = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(connection, result.get(), &rawError));
  GErrorPtr error(rawError);
  if (!reply) co_return std::nullopt;
  co_return secondsOf(source, reply.get());
}

}  // namespace

bool SessionDisplayActivity::isWaylandSession(const Environment& environment) {
  if (environment.get("XDG_SESSION_TYPE") == std::optional<std::string>("wayland")) return true;
  const std::optional<std::string> display = environment.get("WAYLAND_DISPLAY");
  return display && !display->empty();
}

std::string_view SessionDisplayActivity::logSentence(IdleSource source) {
  switch (source) {
    case IdleSource::x11ScreenSaver:
      return "Idle time comes from the X server's screen-saver extension.";
    case IdleSource::compositorIdleMonitor:
      return "Idle time comes from the compositor's idle monitor (org.gnome.Mutter.IdleMonitor).";
    case IdleSource::screenSaverService:
      return "Idle time comes from the session's screen saver (org.freedesktop.ScreenSaver).";
    case IdleSource::none:
      break;
  }
  return "No idle time source answers in this session; the idle time is unknown, which counts as away.";
}

std::shared_ptr<SessionDisplayActivity> SessionDisplayActivity::make(GlibExecutor& executor, bool waylandSession,
                                                                     std::shared_ptr<DisplayActivity> display,
                                                                     GDBusConnection* bus,
                                                                     std::shared_ptr<Logger> log) {
  auto made = std::shared_ptr<SessionDisplayActivity>(
      new SessionDisplayActivity(executor, waylandSession, std::move(display), bus, std::move(log)));
  if (!made->wayland_) {
    // The extension is there or not for the life of the connection, so one reading tells.
    const bool answers = made->display_ && made->display_->idleSeconds().has_value();
    made->use(answers ? IdleSource::x11ScreenSaver : IdleSource::none);
  } else if (!made->bus_) {
    made->use(IdleSource::none);
  } else {
    made->watchNames();
    made->ask();
  }
  return made;
}

SessionDisplayActivity::SessionDisplayActivity(GlibExecutor& executor, bool waylandSession,
                                               std::shared_ptr<DisplayActivity> display, GDBusConnection* bus,
                                               std::shared_ptr<Logger> log)
    : executor_(executor),
      wayland_(waylandSession),
      display_(std::move(display)),
      bus_(GObjectPtr<GDBusConnection>::ref(bus)),
      log_(std::move(log)),
      cancellable_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {}

SessionDisplayActivity::~SessionDisplayActivity() {
  for (const guint watch : nameWatches_) {
    if (watch != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), watch);
  }
  g_cancellable_cancel(cancellable_.get());
}

std::optional<double> SessionDisplayActivity::idleSeconds() {
  if (!wayland_) return display_ ? display_->idleSeconds() : std::nullopt;
  ask();
  return idle_;
}

std::optional<bool> SessionDisplayActivity::screensAsleep() {
  return display_ ? display_->screensAsleep() : std::nullopt;
}

void SessionDisplayActivity::watchNames() {
  // Signals are delivered on the context that is thread-default when subscribing.
  ThreadDefaultContext scope(executor_.context());
  // The subscriptions hold a weak reference each, released with them.
  for (std::size_t i = 0; i < std::size(kCompositorSources); ++i) {
    const std::string name(kCompositorSources[i].name);
    nameWatches_[i] = g_dbus_connection_signal_subscribe(
        bus_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        name.c_str(), G_DBUS_SIGNAL_FLAGS_NONE, &SessionDisplayActivity::onNameOwnerChanged,
        new std::weak_ptr<SessionDisplayActivity>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<SessionDisplayActivity>*>(data); });
  }
}

void SessionDisplayActivity::onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                const gchar*, GVariant* parameters, gpointer data) {
  runAtCallbackBoundary("The compositor's idle sources", [data, parameters]() {
    const auto self = static_cast<std::weak_ptr<SessionDisplayActivity>*>(data)->lock();
    if (!self) return;
    // What the older owner says no longer tells which source to use.
    ++self->generation_;
    self->search_ = true;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, nullptr, nullptr);
    for (const CompositorSource& source : kCompositorSources) {
      // Nor is the count of an owner that has gone the user's idle time.
      if (source.source == self->source_ && source.name == name) self->idle_.reset();
    }
  });
}

void SessionDisplayActivity::ask() {
  if (asking_ || !bus_) return;
  // With no source found, only a name changing hands is worth a new search.
  if (!search_ && source_ == IdleSource::none) return;
  asking_ = true;
  const std::optional<IdleSource> known = search_ ? std::nullopt : source_;
  spawn(executor_, asking(weak_from_this(), bus_, known, generation_, executor_.context(), cancellable_));
}

Task<void> SessionDisplayActivity::asking(std::weak_ptr<SessionDisplayActivity> self,
                                          GObjectPtr<GDBusConnection> bus, std::optional<IdleSource> known,
                                          std::uint64_t generation, GMainContext* context,
                                          GObjectPtr<GCancellable> cancellable) {
  auto askingCompositor = askCompositor(std::move(bus), known, context, std::move(cancellable));
  const Answer answer = co_await std::move(askingCompositor);
  const auto activity = self.lock();
  if (!activity) co_return;
  activity->asking_ = false;
  if (generation != activity->generation_) {
    // A name changed hands meanwhile: search again at once rather than keep a stale answer.
    activity->ask();
    co_return;
  }
  activity->adopt(answer, !known.has_value());
}

Task<SessionDisplayActivity::Answer> SessionDisplayActivity::askCompositor(GObjectPtr<GDBusConnection> bus,
                                                                           std::optional<IdleSource> known,
                                                                           GMainContext* context,
                                                                           GObjectPtr<GCancellable> cancellable) {
  for (const CompositorSource& source : kCompositorSources) {
    if (known && *known != source.source) continue;
    auto askingSource = askSource(bus, source, context, cancellable);
    const std::optional<double> seconds = co_await std::move(askingSource);
    if (seconds) co_return Answer{source.source, seconds};
  }
  co_return Answer{};
}

void SessionDisplayActivity::adopt(Answer answer, bool searched) {
  if (answer.seconds || searched) {
    idle_ = answer.seconds;
    failures_ = 0;
  } else if (++failures_ >= 2) {
    // The source in use is asked again while it keeps its name, so that the idle time comes back
    // when it answers again.
    idle_.reset();
  }
  if (searched) {
    search_ = false;
    use(answer.source);
  }
}

void SessionDisplayActivity::use(IdleSource source) {
  source_ = source;
  if (logged_ == source) return;
  logged_ = source;
  if (log_) log_->log(LogLevel::standard, logSentence(source));
}

}  // namespace halvo
