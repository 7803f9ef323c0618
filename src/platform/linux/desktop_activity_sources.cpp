/*
 * Turns logind, the session bus's screen saver and an optional display activity into
 * ActivityEvents for one handler. start() spawns two coroutine watches on the executor's main
 * context; each connects a bus, builds proxies one step at a time and hands each proxy it finds to
 * an adopt method, which keeps it and connects its signal. Both watches share the GCancellable
 * that stop() cancels and clears, and isCurrentWatch() drops any proxy that arrives after that.
 * Every signal callback and poll() funnel into report(), which calls the handler at once, while
 * consoleSession() and idleSeconds() read their state on demand.
 */
#include "platform/linux/desktop_activity_sources.h"

#include <time.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <utility>

#include "platform/linux/gio_awaitable.h"

namespace halvo {

namespace {

// Lets GVariantPtr release its variant with g_variant_unref.
struct GVariantUnref {
  void operator()(GVariant* variant) const noexcept { g_variant_unref(variant); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// A floating variant made into one we own, so that it is released even when it is never sent.
GVariantPtr owned(GVariant* floating) { return GVariantPtr(g_variant_ref_sink(floating)); }

// The current owner of the proxy's name, when it has one and it is the one that sent `sender`.
bool sentByOwner(GDBusProxy* proxy, const gchar* sender) {
  // The owner comes back as a newly allocated unique name, or null while nobody owns the name;
  // GCharPtr frees it.
  GCharPtr owner(g_dbus_proxy_get_name_owner(proxy));
  // A null sender never matches, even when the name has an owner.
  return owner && sender && g_strcmp0(owner.get(), sender) == 0;
}

// The Boolean argument of the signal `expected`, when that is the signal and the proxy's name
// owner sent it; none for anything else.
std::optional<bool> booleanSignal(GDBusProxy* proxy, const gchar* sender, const gchar* signal, GVariant* parameters,
                                  const char* expected) {
  // The signal name is compared first, so signals of other names skip the owner lookup.
  if (g_strcmp0(signal, expected) != 0 || !sentByOwner(proxy, sender)) return std::nullopt;
  // A signal with any other argument types is ignored rather than read with a format that does not
  // fit.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return std::nullopt;
  gboolean value = FALSE;
  g_variant_get(parameters, "(b)", &value);
  return value != FALSE;
}

// Only tells whether the name is owned; the owner's name is freed at once.
bool hasOwner(GDBusProxy* proxy) { return GCharPtr(g_dbus_proxy_get_name_owner(proxy)) != nullptr; }

// A Boolean property from the proxy's cache; none when it is not cached or not a Boolean.
std::optional<bool> cachedBoolean(GDBusProxy* proxy, const char* name) {
  // The cached property comes back as a new reference, or null when it is not cached; GVariantPtr
  // releases it.
  GVariantPtr value(g_dbus_proxy_get_cached_property(proxy, name));
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(value.get()) != FALSE;
}

// The bus of `type`, or null when it cannot be reached; the error is freed unread, so callers
// learn of failure only through the null.
Task<GObjectPtr<GDBusConnection>> connectBus(GBusType type, GMainContext* context,
                                             GObjectPtr<GCancellable> cancellable) {
  GCancellable* cancel = cancellable.get();
  // `cancel` is captured as a raw pointer; `cancellable` is a coroutine parameter, so it stays
  // alive in the frame across the await.
  auto connecting = awaitGio(context, cancel, [type, cancel](GAsyncReadyCallback callback, gpointer data) {
    g_bus_get(type, cancel, callback, data);
  });
  AsyncResultPtr result = co_await connecting;
  GError* rawError = nullptr;
  // adopt takes the reference that the finish call returns without adding one.
  auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result.get(), &rawError));
  GErrorPtr error(rawError);
  co_return bus;
}

// A proxy of `interface` at `path` on `name`; null when it cannot be made.
Task<GObjectPtr<GDBusProxy>> makeProxy(GObjectPtr<GDBusConnection> bus, GDBusProxyFlags flags, std::string name,
                                       std::string path, std::string interface, GMainContext* context,
                                       GObjectPtr<GCancellable> cancellable) {
  GCancellable* cancel = cancellable.get();
  GDBusConnection* connection = bus.get();
  // `name`, `path` and `interface` are captured by reference; they are parameters of this
  // coroutine and live in its frame until it ends.
  auto making = awaitGio(context, cancel,
                         [connection, flags, &name, &path, &interface, cancel](GAsyncReadyCallback callback,
                                                                                gpointer data) {
                           g_dbus_proxy_new(connection, flags, nullptr, name.c_str(), path.c_str(),
                                            interface.c_str(), cancel, callback, data);
                         });
  AsyncResultPtr result = co_await making;
  GError* rawError = nullptr;
  auto proxy = GObjectPtr<GDBusProxy>::adopt(g_dbus_proxy_new_finish(result.get(), &rawError));
  GErrorPtr error(rawError);
  co_return proxy;
}

// The object path that a logind manager method answers, or none when the call fails.
Task<std::optional<std::string>> sessionPath(GObjectPtr<GDBusProxy> manager, std::string method,
                                             GVariantPtr parameters, GMainContext* context,
                                             GObjectPtr<GCancellable> cancellable) {
  GCancellable* cancel = cancellable.get();
  GDBusProxy* proxy = manager.get();
  // The sunk argument stays owned by `parameters` for the whole call; the proxy call only adds its
  // own reference.
  GVariant* arguments = parameters.get();
  auto calling = awaitGio(context, cancel, [proxy, &method, arguments, cancel](GAsyncReadyCallback callback,
                                                                               gpointer data) {
    g_dbus_proxy_call(proxy, method.c_str(), arguments, G_DBUS_CALL_FLAGS_NONE, -1, cancel, callback, data);
  });
  AsyncResultPtr result = co_await calling;
  GError* rawError = nullptr;
  GVariantPtr reply(g_dbus_proxy_call_finish(proxy, result.get(), &rawError));
  GErrorPtr error(rawError);
  // An error, a missing reply and a reply of any other type all give none.
  if (!reply || !g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(o)"))) co_return std::nullopt;
  const gchar* path = nullptr;
  // "&o" borrows the path from the reply, so it is copied before `reply` is released when the
  // coroutine ends.
  g_variant_get(reply.get(), "(&o)", &path);
  co_return std::string(path);
}

}  // namespace

std::shared_ptr<DesktopActivitySources> DesktopActivitySources::make(GlibExecutor& executor,
                                                                     std::shared_ptr<DisplayActivity> display) {
  // The constructor is private, so std::make_shared cannot reach it; a shared owner is needed
  // because start() takes weak_from_this().
  return std::shared_ptr<DesktopActivitySources>(new DesktopActivitySources(executor, std::move(display)));
}

DesktopActivitySources::DesktopActivitySources(GlibExecutor& executor, std::shared_ptr<DisplayActivity> display)
    : executor_(executor), display_(std::move(display)) {}

// Stopping here disconnects every signal that holds a raw `this` before the members go.
DesktopActivitySources::~DesktopActivitySources() { stop(); }

void DesktopActivitySources::start(EventHandler handler) {
  handler_ = std::move(handler);
  // A second start while watching only swaps the handler; no new watches begin.
  if (cancellable_) return;
  // A fresh cancellable names this watch, so a watch from before a stop and start is told apart
  // from this one.
  cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  std::weak_ptr<DesktopActivitySources> weak = weak_from_this();
  // Each watch gets only a weak pointer, so it never keeps the sources alive while it waits.
  logindWatch_ = spawn(executor_, watchLogind(weak, executor_.context(), cancellable_));
  screenSaverWatch_ = spawn(executor_, watchScreenSaver(weak, executor_.context(), cancellable_));
}

void DesktopActivitySources::stop() {
  // The handler is cleared first so nothing more is reported, and each signal is disconnected
  // before its proxy is released, since the callbacks hold a raw `this`.
  handler_ = nullptr;
  managerSignal_.disconnect();
  sessionChanged_.disconnect();
  screenSaverSignal_.disconnect();
  manager_.reset();
  session_.reset();
  screenSaver_.reset();
  logindWatch_.cancel();
  screenSaverWatch_.cancel();
  if (cancellable_) {
    g_cancellable_cancel(cancellable_.get());
    // Clearing the cancellable lets a later start() begin new watches.
    cancellable_.reset();
  }
}

bool DesktopActivitySources::isCurrentWatch(GCancellable* cancellable) const {
  // After stop() the held cancellable is gone or differs, and a cancelled one also fails, so any
  // watch from before is no longer current.
  return cancellable_ && cancellable_.get() == cancellable && !g_cancellable_is_cancelled(cancellable);
}

Task<void> DesktopActivitySources::watchLogind(std::weak_ptr<DesktopActivitySources> sources, GMainContext* context,
                                               GObjectPtr<GCancellable> cancellable) {
  // 1. The system bus; without one there is no logind to hear from.
  auto connecting = connectBus(G_BUS_TYPE_SYSTEM, context, cancellable);
  GObjectPtr<GDBusConnection> bus = co_await std::move(connecting);
  if (!bus) co_return;

  // 2. The manager, whose PrepareForSleep tells of sleep and wake. Its properties are not needed.
  auto makingManager = makeProxy(bus, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, std::string(kLogindName),
                                 std::string(kLogindPath), std::string(kManagerInterface), context, cancellable);
  GObjectPtr<GDBusProxy> manager = co_await std::move(makingManager);
  if (!manager) co_return;
  {
    auto self = sources.lock();
    // Checked after each await: the sources may have been destroyed, or stopped and started again,
    // while the proxy was being made.
    if (!self || !self->isCurrentWatch(cancellable.get())) co_return;
    self->adoptManager(manager);
  }

  // 3. Our session: the one logind picks for this process, else the one this process belongs to.
  auto askingAuto = sessionPath(manager, "GetSession", owned(g_variant_new("(s)", "auto")), context, cancellable);
  std::optional<std::string> path = co_await std::move(askingAuto);
  // "auto" fails when logind cannot pick a session for the caller; the process id is tried next.
  if (!path) {
    auto askingByPid = sessionPath(manager, "GetSessionByPID",
                                   owned(g_variant_new("(u)", static_cast<guint32>(::getpid()))), context,
                                   cancellable);
    path = co_await std::move(askingByPid);
  }
  // Without a session the manager stays adopted, so sleep and wake are still reported.
  if (!path) co_return;

  // 4. The session's properties, cached by the proxy and kept current by its change signals.
  auto makingSession = makeProxy(bus, G_DBUS_PROXY_FLAGS_NONE, std::string(kLogindName), *path,
                                 std::string(kSessionInterface), context, cancellable);
  GObjectPtr<GDBusProxy> session = co_await std::move(makingSession);
  if (!session) co_return;
  auto self = sources.lock();
  if (!self || !self->isCurrentWatch(cancellable.get())) co_return;
  // The lock is still held here, so the sources live through the adoption and its report.
  self->adoptSession(std::move(session));
}

Task<void> DesktopActivitySources::watchScreenSaver(std::weak_ptr<DesktopActivitySources> sources,
                                                    GMainContext* context, GObjectPtr<GCancellable> cancellable) {
  auto connecting = connectBus(G_BUS_TYPE_SESSION, context, cancellable);
  GObjectPtr<GDBusConnection> bus = co_await std::move(connecting);
  if (!bus) co_return;
  // Nothing is called on the screen saver, so it is never started for us; a screen saver that
  // appears later is heard from once it owns its name.
  const auto flags =
      static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START);
  // The screen saver's interface has the same name as its bus name, so kScreenSaverName serves as
  // both.
  auto making = makeProxy(bus, flags, std::string(kScreenSaverName), std::string(kScreenSaverPath),
                          std::string(kScreenSaverName), context, cancellable);
  GObjectPtr<GDBusProxy> screenSaver = co_await std::move(making);
  if (!screenSaver) co_return;
  auto self = sources.lock();
  if (!self || !self->isCurrentWatch(cancellable.get())) co_return;
  self->adoptScreenSaver(std::move(screenSaver));
}

void DesktopActivitySources::adoptManager(GObjectPtr<GDBusProxy> manager) {
  manager_ = std::move(manager);
  // `this` is passed raw; it stays valid because stop(), run by the destructor too, disconnects
  // before the proxy is released.
  managerSignal_ = SignalConnection::connect(manager_.get(), "g-signal", &onManagerSignal, this);
}

void DesktopActivitySources::adoptSession(GObjectPtr<GDBusProxy> session) {
  session_ = std::move(session);
  sessionChanged_ = SignalConnection::connect(session_.get(), "g-properties-changed", &onSessionChanged, this);
  // Reported after the session is kept, so a handler that calls consoleSession() already finds it.
  report(ActivityEvent::consoleSessionFound);
}

void DesktopActivitySources::adoptScreenSaver(GObjectPtr<GDBusProxy> screenSaver) {
  screenSaver_ = std::move(screenSaver);
  screenSaverSignal_ = SignalConnection::connect(screenSaver_.get(), "g-signal", &onScreenSaverSignal, this);
}

void DesktopActivitySources::report(ActivityEvent event) {
  // The handler may stop the sources, which clears `handler_` under it.
  EventHandler handler = handler_;
  if (handler) handler(event);
}

void DesktopActivitySources::onManagerSignal(GDBusProxy* proxy, const gchar* sender, const gchar* signal,
                                             GVariant* parameters, gpointer self) {
  const std::optional<bool> sleeping = booleanSignal(proxy, sender, signal, parameters, "PrepareForSleep");
  if (!sleeping) return;
  // PrepareForSleep carries true before sleeping and false after waking.
  static_cast<DesktopActivitySources*>(self)->report(*sleeping ? ActivityEvent::willSleep : ActivityEvent::didWake);
}

void DesktopActivitySources::onSessionChanged(GDBusProxy* proxy, GVariant* changed, const gchar* const*,
                                              gpointer self) {
  // Without an owner the proxy cannot tell logind's changes from anyone else's.
  if (!hasOwner(proxy)) return;
  auto* sources = static_cast<DesktopActivitySources*>(self);
  gboolean value = FALSE;
  // Active and LockedHint are looked up separately, so one change can report two events, Active
  // first.
  if (g_variant_lookup(changed, "Active", "b", &value)) {
    sources->report(value ? ActivityEvent::sessionDidBecomeActive : ActivityEvent::sessionDidResignActive);
  }
  if (g_variant_lookup(changed, "LockedHint", "b", &value)) {
    sources->report(value ? ActivityEvent::screenLocked : ActivityEvent::screenUnlocked);
  }
}

void DesktopActivitySources::onScreenSaverSignal(GDBusProxy* proxy, const gchar* sender, const gchar* signal,
                                                 GVariant* parameters, gpointer self) {
  const std::optional<bool> active = booleanSignal(proxy, sender, signal, parameters, "ActiveChanged");
  if (!active) return;
  // These are the same events that LockedHint reports, so a lock may be heard from both sources.
  static_cast<DesktopActivitySources*>(self)->report(*active ? ActivityEvent::screenLocked
                                                             : ActivityEvent::screenUnlocked);
}

std::optional<ConsoleSession> DesktopActivitySources::consoleSession() const {
  // None until a session is adopted and while logind does not own its name; each field can still
  // be none by itself.
  if (!session_ || !hasOwner(session_.get())) return std::nullopt;
  return ConsoleSession{cachedBoolean(session_.get(), "Active"), cachedBoolean(session_.get(), "LockedHint")};
}

double DesktopActivitySources::idleSeconds() {
  std::optional<double> idle = display_ ? display_->idleSeconds() : std::nullopt;
  // NaN compares false with every number, so callers must test for it rather than compare.
  return idle.value_or(std::numeric_limits<double>::quiet_NaN());
}

void DesktopActivitySources::poll() {
  if (!display_) return;
  const std::optional<bool> asleep = display_->screensAsleep();
  // Only changes are reported, and an unknown state keeps the last one; since the state starts
  // awake, a first poll that finds them awake reports nothing.
  if (!asleep || *asleep == screensAsleep_) return;
  screensAsleep_ = *asleep;
  report(screensAsleep_ ? ActivityEvent::screensDidSleep : ActivityEvent::screensDidWake);
}

double DesktopActivitySources::uptimeSeconds() const {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds and nanoseconds joined: 12 s and 500000000 ns give 12.5.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace halvo
