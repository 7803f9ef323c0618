// The session's idle sources on the test session's private session bus: which one a Wayland
// session uses when the compositor's services are there or not (played here by objects of the
// test's own, on a connection of their own), what the log says about it, and the activity monitor
// reading an idle time that nobody can tell. The real compositor is in tests/wayland/.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/presence/halvo_activity_monitor.h"
#include "app/presence/halvo_presence_publisher.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "platform/linux/desktop_activity_sources.h"
#include "platform/linux/glib_executor.h"
#include "platform/linux/glib_logger.h"
#include "platform/linux/session_display_activity.h"
#include "shared/halvo_origins.h"
#include "support/fake_session_page.h"
#include "support/log_capture.h"
#include "support/run_on_loop.h"

namespace halvo::test {
namespace {

using IdleSource = SessionDisplayActivity::IdleSource;

constexpr const char* kLogDomain = "com.vantrel.Halvo.Test";

// One of the compositor's idle services as a desktop would run it: its own connection to the
// session bus, owning the service's name, with the one method the sources ask. `reply` says how
// that method answers: with `value`, with an error, not at all because the object does not have
// it (as GNOME's screen saver lacks GetSessionIdleTime), or only when the service ends (as a
// compositor that hangs). Every object also has Barrier(), which answers after every call that
// reached it before.
class IdleService {
 public:
  enum class Kind { idleMonitor, screenSaver };
  enum class Reply { value, error, noMethod, held };

  struct Answer {
    Reply reply;
    std::uint64_t value = 0;
  };

  IdleService(Kind kind, std::uint64_t value, Reply reply = Reply::value)
      : kind_(kind), value_(value), reply_(reply),
        name_(kind == Kind::idleMonitor ? "org.gnome.Mutter.IdleMonitor" : "org.freedesktop.ScreenSaver"),
        path_(kind == Kind::idleMonitor ? SessionDisplayActivity::kIdleMonitorPath
                                        : SessionDisplayActivity::kScreenSaverPath) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (connection_ == nullptr) {
      ADD_FAILURE() << "cannot connect a service to the session bus: " << (error ? error->message : "");
      g_clear_error(&error);
      return;
    }
    const std::string method = reply == Reply::noMethod      ? ""
                               : kind == Kind::idleMonitor ? "<method name='GetIdletime'><arg type='t' direction='out'/></method>"
                                                           : "<method name='GetSessionIdleTime'><arg type='u' direction='out'/></method>";
    const std::string xml = "<node><interface name='" + name_ + "'>" + method + "<method name='Barrier'/></interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable{&IdleService::onCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, path_.c_str(), node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    EXPECT_EQ(busCall("RequestName", g_variant_new("(su)", name_.c_str(), 4u /* do not queue */)), 1u)
        << "cannot own " << name_;
  }

  // Gives the name up and leaves the bus, as a compositor that ends does. The name is released
  // first, so that it is free for the next owner once this returns.
  ~IdleService() {
    if (connection_ == nullptr) return;
    for (GDBusMethodInvocation* invocation : held_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NoReply", "The service ended");
    }
    busCall("ReleaseName", g_variant_new("(s)", name_.c_str()));
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  IdleService(const IdleService&) = delete;
  IdleService& operator=(const IdleService&) = delete;

  // Calls of the idle method that reached the service.
  int calls = 0;
  // How the next calls of the idle method are answered, one each, before the service answers as
  // it was made to.
  std::deque<Answer> next;

  // Waits on `context` until the calls that `caller` sent before have reached the service.
  bool barrier(GDBusConnection* caller, GMainContext* context) {
    bool answered = false;
    g_dbus_connection_call(
        caller, g_dbus_connection_get_unique_name(connection_), path_.c_str(), name_.c_str(), "Barrier", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer flag) {
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (reply != nullptr) g_variant_unref(reply);
          *static_cast<bool*>(flag) = true;
        },
        &answered);
    return iterateUntil(context, [&answered] { return answered; });
  }

 private:
  guint32 busCall(const char* method, GVariant* parameters) {
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, parameters, G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 result = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    return result;
  }

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                     GDBusMethodInvocation* invocation, gpointer data) {
    auto* service = static_cast<IdleService*>(data);
    if (g_strcmp0(method, "Barrier") == 0) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    ++service->calls;
    Answer answer{service->reply_, service->value_};
    if (!service->next.empty()) {
      answer = service->next.front();
      service->next.pop_front();
    }
    if (answer.reply == Reply::held) {
      service->held_.push_back(invocation);
    } else if (answer.reply == Reply::error) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                 "This screen saver does not tell the idle time");
    } else if (service->kind_ == Kind::idleMonitor) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(t)", answer.value));
    } else {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint32>(answer.value)));
    }
  }

  Kind kind_;
  std::uint64_t value_;
  Reply reply_;
  std::string name_;
  std::string path_;
  GDBusConnection* connection_ = nullptr;
  std::vector<GDBusMethodInvocation*> held_;
};

// What the sources' logger wrote, in order.
std::vector<std::string> idleLog() {
  std::vector<std::string> messages;
  for (const LogEntry& entry : capturedLogs()) {
    const auto domain = entry.fields.find("GLIB_DOMAIN");
    if (domain != entry.fields.end() && domain->second == kLogDomain) messages.push_back(entry.fields.at("MESSAGE"));
  }
  return messages;
}

std::string sentence(IdleSource source) { return std::string(SessionDisplayActivity::logSentence(source)); }

// Idle time and the displays as the test sets them, standing in for the X server.
class SetDisplay final : public DisplayActivity {
 public:
  std::optional<double> idle;
  std::optional<bool> asleep;
  std::optional<double> idleSeconds() override { return idle; }
  std::optional<bool> screensAsleep() override { return asleep; }
};

class SessionDisplayActivityTest : public ::testing::Test {
 protected:
  SessionDisplayActivityTest() : bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) { captureLogs(); }
  ~SessionDisplayActivityTest() override {
    activity.reset();
    drain(executor.context());
    if (bus != nullptr) g_object_unref(bus);
  }

  void makeActivity(bool wayland, std::shared_ptr<DisplayActivity> display = nullptr) {
    activity = SessionDisplayActivity::make(executor, wayland, std::move(display), bus,
                                            std::make_shared<GLibLogger>(kLogDomain, "Test"));
  }

  bool waitFor(const std::function<bool()>& condition) { return iterateUntil(executor.context(), condition); }

  // Reads the idle time the way the monitor's tick does, until `done` holds for what it reads.
  bool readUntil(const std::function<bool(std::optional<double>)>& done) {
    return iterateUntilObserved(executor.context(), [&] { return done(activity->idleSeconds()); });
  }

  GlibExecutor executor;
  GDBusConnection* bus;
  std::shared_ptr<SessionDisplayActivity> activity;
};

TEST(SessionDisplayActivityEnvironment, AWaylandSessionIsNamedByItsTypeOrItsDisplay) {
  struct Case {
    std::optional<std::string> sessionType;
    std::optional<std::string> waylandDisplay;
    bool wayland;
  };
  const Case cases[] = {
      {"wayland", std::nullopt, true},   {std::nullopt, "wayland-0", true}, {"x11", "wayland-0", true},
      {"x11", std::nullopt, false},      {"tty", std::nullopt, false},      {std::nullopt, std::nullopt, false},
      {std::nullopt, "", false},         {"Wayland", std::nullopt, false},  {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sessionType.value_or("(unset)") + " / " + c.waylandDisplay.value_or("(unset)"));
    MapEnvironment environment;
    if (c.sessionType) environment.set("XDG_SESSION_TYPE", *c.sessionType);
    if (c.waylandDisplay) environment.set("WAYLAND_DISPLAY", *c.waylandDisplay);
    EXPECT_EQ(SessionDisplayActivity::isWaylandSession(environment), c.wayland);
  }
}

TEST_F(SessionDisplayActivityTest, AWaylandSessionTakesTheFirstCompositorServiceThatAnswers) {
  using Reply = IdleService::Reply;
  struct Case {
    const char* name;
    std::optional<Reply> idleMonitor;
    std::optional<Reply> screenSaver;
    IdleSource source;
    std::optional<double> seconds;
  };
  const Case cases[] = {
      {"the idle monitor, in milliseconds", Reply::value, std::nullopt, IdleSource::compositorIdleMonitor, 2.5},
      {"the idle monitor before the screen saver", Reply::value, Reply::value, IdleSource::compositorIdleMonitor, 2.5},
      {"the screen saver, in milliseconds", std::nullopt, Reply::value, IdleSource::screenSaverService, 42.0},
      {"an idle monitor that fails, then the screen saver", Reply::error, Reply::value, IdleSource::screenSaverService,
       42.0},
      {"a screen saver that refuses", std::nullopt, Reply::error, IdleSource::none, std::nullopt},
      {"a screen saver without the method", std::nullopt, Reply::noMethod, IdleSource::none, std::nullopt},
      {"neither", std::nullopt, std::nullopt, IdleSource::none, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    captureLogs();
    std::optional<IdleService> monitor;
    std::optional<IdleService> screenSaver;
    if (c.idleMonitor) monitor.emplace(IdleService::Kind::idleMonitor, 2500, *c.idleMonitor);
    if (c.screenSaver) screenSaver.emplace(IdleService::Kind::screenSaver, 42000, *c.screenSaver);
    makeActivity(true);
    ASSERT_TRUE(waitFor([this] { return activity->idleSource().has_value(); }));
    EXPECT_EQ(activity->idleSource(), c.source);
    EXPECT_EQ(activity->idleSeconds(), c.seconds);
    EXPECT_EQ(idleLog(), std::vector<std::string>{sentence(c.source)});
    activity.reset();
    drain(executor.context());
  }
}

// The design's rule for an idle time nobody can tell: the user counts as away, and the log says
// once, not at every tick, that no source answers.
TEST_F(SessionDisplayActivityTest, WithNeitherServiceTheIdleTimeIsUnknownTheUserAwayAndTheLogSaysSoOnce) {
  HalvoOrigins::configure(std::make_shared<MapEnvironment>(), Bundle::load("/nonexistent-bundle"));
  auto page = std::make_shared<FakeSessionPage>(std::string(HALVO_DEVELOPMENT_ORIGIN) + "/messages");
  page->responder = [](const FakeSessionPage::Call&) {
    return std::optional<FakeSessionPage::Outcome>(FakeSessionPage::Outcome::value({{"ok", true}}));
  };
  makeActivity(true);
  const auto sources = DesktopActivitySources::make(executor, activity);
  const auto publisher = HalvoPresencePublisher::make(
      executor, []() { return std::optional<HalvoIdentity>(HalvoIdentity{"user-a", "workspace-1"}); },
      [page]() -> std::shared_ptr<SessionPage> { return page; });
  const auto monitor = HalvoActivityMonitor::make(publisher, sources, executor);
  monitor->start();

  ASSERT_TRUE(waitFor([this] { return activity->idleSource().has_value(); }));
  for (int tick = 0; tick < 5; ++tick) {
    EXPECT_TRUE(std::isnan(sources->idleSeconds()));
    monitor->publish();
    drain(executor.context());
  }
  ASSERT_TRUE(waitFor([&page] { return !page->calls.empty(); }));
  for (const auto& call : page->calls) {
    EXPECT_FALSE(call.arguments.at("leave").get<bool>());
    EXPECT_FALSE(call.arguments.at("active").get<bool>()) << "an unknown idle time counts as away";
  }
  EXPECT_EQ(idleLog(), std::vector<std::string>{sentence(IdleSource::none)});
  monitor->stop();
  drain(executor.context());
}

TEST_F(SessionDisplayActivityTest, AServiceThatAppearsLaterIsFoundAndOneThatGoesAwayIsLeft) {
  makeActivity(true);
  ASSERT_TRUE(waitFor([this] { return activity->idleSource() == IdleSource::none; }));
  {
    IdleService monitor(IdleService::Kind::idleMonitor, 7000);
    ASSERT_TRUE(readUntil([](std::optional<double> seconds) { return seconds == 7.0; }));
    EXPECT_EQ(activity->idleSource(), IdleSource::compositorIdleMonitor);
  }
  ASSERT_TRUE(readUntil([](std::optional<double> seconds) { return !seconds.has_value(); }));
  ASSERT_TRUE(waitFor([this] { return activity->idleSource() == IdleSource::none; }));
  EXPECT_EQ(idleLog(), (std::vector<std::string>{sentence(IdleSource::none), sentence(IdleSource::compositorIdleMonitor),
                                                 sentence(IdleSource::none)}));
}

TEST_F(SessionDisplayActivityTest, NoSourceIsAskedAgainUntilANameChangesHands) {
  IdleService refusing(IdleService::Kind::screenSaver, 0, IdleService::Reply::error);
  makeActivity(true);
  ASSERT_TRUE(waitFor([this] { return activity->idleSource() == IdleSource::none; }));
  EXPECT_EQ(refusing.calls, 1);
  for (int tick = 0; tick < 5; ++tick) {
    EXPECT_EQ(activity->idleSeconds(), std::nullopt);
    ASSERT_TRUE(refusing.barrier(bus, executor.context()));
  }
  EXPECT_EQ(refusing.calls, 1);
}

TEST_F(SessionDisplayActivityTest, OutsideAWaylandSessionTheXServerTellsAndTheCompositorIsNotAsked) {
  IdleService monitor(IdleService::Kind::idleMonitor, 9000);
  auto display = std::make_shared<SetDisplay>();
  display->idle = 12.0;
  display->asleep = false;
  makeActivity(false, display);
  EXPECT_EQ(activity->idleSource(), IdleSource::x11ScreenSaver);
  EXPECT_EQ(activity->idleSeconds(), 12.0);
  display->idle = 0.5;
  EXPECT_EQ(activity->idleSeconds(), 0.5);
  EXPECT_EQ(activity->screensAsleep(), false);
  drain(executor.context());
  EXPECT_EQ(monitor.calls, 0);
  EXPECT_EQ(idleLog(), std::vector<std::string>{sentence(IdleSource::x11ScreenSaver)});
}

TEST_F(SessionDisplayActivityTest, WithoutTheScreenSaverExtensionNoSourceTellsAndTheLogSaysSo) {
  auto display = std::make_shared<SetDisplay>();
  display->asleep = true;
  makeActivity(false, display);
  EXPECT_EQ(activity->idleSource(), IdleSource::none);
  EXPECT_EQ(activity->idleSeconds(), std::nullopt);
  EXPECT_EQ(idleLog(), std::vector<std::string>{sentence(IdleSource::none)});
}

TEST_F(SessionDisplayActivityTest, InAWaylandSessionTheDisplaysPowerStillComesFromTheXServer) {
  IdleService monitor(IdleService::Kind::idleMonitor, 1000);
  auto display = std::make_shared<SetDisplay>();
  display->idle = 300.0;
  display->asleep = true;
  makeActivity(true, display);
  ASSERT_TRUE(readUntil([](std::optional<double> seconds) { return seconds == 1.0; }))
      << "the compositor's idle time, not the X server's";
  EXPECT_EQ(activity->screensAsleep(), true);
}

// The source in use, whichever of the compositor's two it is, through calls that fail or do not
// answer within the call's bound: one keeps the last answer, so that a single slow reply does not
// make an active user away for a tick; two in a row make the idle time unknown until the source
// answers again.
void PrintTo(IdleService::Kind kind, std::ostream* out) {
  *out << (kind == IdleService::Kind::idleMonitor ? "the idle monitor" : "the screen saver");
}

class CompositorSourceFailuresTest : public SessionDisplayActivityTest,
                                     public ::testing::WithParamInterface<IdleService::Kind> {
 protected:
  static IdleSource sourceOf(IdleService::Kind kind) {
    return kind == IdleService::Kind::idleMonitor ? IdleSource::compositorIdleMonitor : IdleSource::screenSaverService;
  }
};

TEST_P(CompositorSourceFailuresTest, OneFailedOrLateCallKeepsTheLastAnswerAndTwoInARowMakeItUnknown) {
  using Reply = IdleService::Reply;
  constexpr std::optional<double> unknown;
  struct Case {
    const char* name;
    // How the first calls are answered; every later call answers 9000 ms.
    std::vector<IdleService::Answer> calls;
    // Each idle time read while it changes, from the first read to 9 s.
    std::vector<std::optional<double>> reads;
  };
  const Case cases[] = {
      {"one failed call", {{Reply::value, 1000}, {Reply::error}}, {unknown, 1.0, 9.0}},
      {"one call past the bound", {{Reply::value, 1000}, {Reply::held}}, {unknown, 1.0, 9.0}},
      {"failed calls apart",
       {{Reply::value, 1000}, {Reply::error}, {Reply::value, 2000}, {Reply::error}},
       {unknown, 1.0, 2.0, 9.0}},
      {"two failed calls in a row",
       {{Reply::value, 1000}, {Reply::error}, {Reply::error}},
       {unknown, 1.0, unknown, 9.0}},
      {"a call past the bound, then a failed one",
       {{Reply::value, 1000}, {Reply::held}, {Reply::error}},
       {unknown, 1.0, unknown, 9.0}},
      {"many failed calls, then an answer",
       {{Reply::value, 1000}, {Reply::error}, {Reply::error}, {Reply::error}, {Reply::error}, {Reply::error}},
       {unknown, 1.0, unknown, 9.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdleService service(GetParam(), 9000);
    service.next.assign(c.calls.begin(), c.calls.end());
    makeActivity(true);
    std::vector<std::optional<double>> reads;
    EXPECT_TRUE(readUntil([&reads](std::optional<double> seconds) {
      if (reads.empty() || reads.back() != seconds) reads.push_back(seconds);
      return seconds == 9.0;
    }));
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(activity->idleSource(), sourceOf(GetParam()));
    activity.reset();
    drain(executor.context());
  }
}

TEST_P(CompositorSourceFailuresTest, TheSourceLosingItsNameMakesTheIdleTimeUnknownAtOnce) {
  using Kind = IdleService::Kind;
  using Reply = IdleService::Reply;
  // The other service holds the calls that look for a new source, so that no search ends before
  // the idle time is read. As the idle monitor, it fails the first search, so that the screen
  // saver is the source in use.
  const Kind otherKind = GetParam() == Kind::idleMonitor ? Kind::screenSaver : Kind::idleMonitor;
  IdleService other(otherKind, 0, Reply::held);
  if (otherKind == Kind::idleMonitor) other.next.push_back({Reply::error});
  std::optional<IdleService> service(std::in_place, GetParam(), 1000);
  makeActivity(true);
  ASSERT_TRUE(readUntil([](std::optional<double> seconds) { return seconds == 1.0; }));
  ASSERT_EQ(activity->idleSource(), sourceOf(GetParam()));

  // Subscribed after the activity's own watch, so it is told of the name's loss after the activity.
  bool lost = false;
  const std::string name(GetParam() == Kind::idleMonitor ? SessionDisplayActivity::kIdleMonitorName
                                                         : SessionDisplayActivity::kScreenSaverName);
  const guint watch = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", name.c_str(),
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer flag) {
        const gchar* newOwner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
        if (g_strcmp0(newOwner, "") == 0) *static_cast<bool*>(flag) = true;
      },
      &lost, nullptr);
  service.reset();
  ASSERT_TRUE(waitFor([&lost] { return lost; }));
  EXPECT_EQ(activity->idleSeconds(), std::nullopt);
  g_dbus_connection_signal_unsubscribe(bus, watch);
}

INSTANTIATE_TEST_SUITE_P(BothCompositorSources, CompositorSourceFailuresTest,
                         ::testing::Values(IdleService::Kind::idleMonitor, IdleService::Kind::screenSaver),
                         [](const ::testing::TestParamInfo<IdleService::Kind>& info) {
                           return std::string(info.param == IdleService::Kind::idleMonitor ? "IdleMonitor"
                                                                                          : "ScreenSaver");
                         });

}  // namespace
}  // namespace halvo::test
