// The desktop's activity sources on real buses: the test session's private system bus with its
// fake logind (tests/harness/fake_logind.py) and the private session bus, driving the activity
// monitor and its publisher, whose page is a fake that answers every report.
//
// Each test runs in its own process and session, as CTest runs them; the tests that point
// DBUS_SYSTEM_BUS_ADDRESS elsewhere rely on that, since GLib keeps the first system bus it connects.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/presence/halvo_activity_monitor.h"
#include "app/presence/halvo_presence_publisher.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "platform/linux/desktop_activity_sources.h"
#include "platform/linux/glib_executor.h"
#include "platform/linux/glib_ptr.h"
#include "shared/halvo_origins.h"
#include "support/deadlines.h"
#include "support/fake_logind.h"
#include "support/fake_session_page.h"
#include "support/run_on_loop.h"

namespace halvo::test {
namespace {

using namespace std::chrono_literals;
using Outcome = FakeSessionPage::Outcome;

constexpr auto kDeadline = kHangLimit;

// Idle time and the displays as the test sets them.
class SetDisplay final : public DisplayActivity {
 public:
  double idle = 0;
  std::optional<bool> asleep;
  std::optional<double> idleSeconds() override { return idle; }
  std::optional<bool> screensAsleep() override { return asleep; }
};

// Passes everything through, and keeps the events it passed.
class RecordingSources final : public ActivitySources {
 public:
  explicit RecordingSources(std::shared_ptr<ActivitySources> inner) : inner_(std::move(inner)) {}

  std::vector<ActivityEvent> events;

  bool saw(ActivityEvent event) const { return std::find(events.begin(), events.end(), event) != events.end(); }

  void start(EventHandler handler) override {
    inner_->start([this, handler](ActivityEvent event) {
      events.push_back(event);
      handler(event);
    });
  }
  void stop() override { inner_->stop(); }
  std::optional<ConsoleSession> consoleSession() const override { return inner_->consoleSession(); }
  double idleSeconds() override { return inner_->idleSeconds(); }
  void poll() override { inner_->poll(); }
  double uptimeSeconds() const override { return inner_->uptimeSeconds(); }

 private:
  std::shared_ptr<ActivitySources> inner_;
};

struct Report {
  std::string clientId;
  bool active = false;
  bool leave = false;
};

class ActivitySourcesTest : public ::testing::Test {
 protected:
  ActivitySourcesTest() {
    HalvoOrigins::configure(std::make_shared<MapEnvironment>(), Bundle::load("/nonexistent-bundle"));
    page->setUrl(std::string(HALVO_DEVELOPMENT_ORIGIN) + "/messages");
    page->responder = [](const FakeSessionPage::Call&) { return std::optional<Outcome>(Outcome::value({{"ok", true}})); };
  }

  ~ActivitySourcesTest() override {
    if (monitor) monitor->stop();
    monitor.reset();
    drain(executor.context());
  }

  // Builds the monitor on the desktop's sources; everything that touches a bus starts here.
  void startMonitor() {
    sources = std::make_shared<RecordingSources>(DesktopActivitySources::make(executor, display));
    auto publisher = HalvoPresencePublisher::make(
        executor, []() { return std::optional<HalvoIdentity>(HalvoIdentity{"user-a", "workspace-1"}); },
        [this]() -> std::shared_ptr<SessionPage> { return page; });
    monitor = HalvoActivityMonitor::make(publisher, sources, executor);
    monitor->start();
  }

  bool waitFor(const std::function<bool()>& condition) {
    return iterateUntil(executor.context(), condition, kDeadline);
  }

  // Once the session is found, every later change of the fake logind reaches the sources: the
  // signal subscriptions were made before the calls that found it.
  void waitForSession() {
    ASSERT_TRUE(waitFor([this] { return sources->saw(ActivityEvent::consoleSessionFound); }))
        << "the logind session was not found";
  }

  std::vector<Report> reports() const {
    std::vector<Report> all;
    for (const auto& call : page->calls) {
      all.push_back(Report{call.arguments.at("clientId").get<std::string>(), call.arguments.at("active").get<bool>(),
                           call.arguments.at("leave").get<bool>()});
    }
    return all;
  }

  // Waits for a page call after the first `after` that matches.
  bool waitForCall(std::size_t after, const std::function<bool(const Report&)>& matches) {
    return waitFor([&] {
      const auto all = reports();
      return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(after, all.size())), all.end(), matches);
    });
  }

  GlibExecutor executor;
  std::shared_ptr<SetDisplay> display = std::make_shared<SetDisplay>();
  std::shared_ptr<FakeSessionPage> page = std::make_shared<FakeSessionPage>();
  std::shared_ptr<RecordingSources> sources;
  std::shared_ptr<HalvoActivityMonitor> monitor;
};

bool isLeave(const Report& report) { return report.leave; }
bool isAway(const Report& report) { return !report.leave && !report.active; }
bool isActive(const Report& report) { return !report.leave && report.active; }

TEST_F(ActivitySourcesTest, TheTestSessionHasAPrivateSystemBusWithTheFakeLogind) {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const char* home = std::getenv("HOME");
  ASSERT_NE(address, nullptr);
  ASSERT_NE(home, nullptr);
  // HOME is <session folder>/home; the socket lies in <session folder>/session.
  const std::string folder = std::string(home).substr(0, std::string(home).rfind('/'));
  EXPECT_EQ(std::string(address).rfind("unix:path=" + folder + "/session/", 0), 0u) << address;

  FakeLogind logind;
  EXPECT_TRUE(logind.calls().empty());
}

TEST_F(ActivitySourcesTest, SleepIsOfflineWithALeaveAndWakingReportsAgain) {
  FakeLogind logind;
  startMonitor();
  waitForSession();
  ASSERT_TRUE(waitForCall(0, isActive));
  const std::string before = reports()[0].clientId;

  std::size_t seen = reports().size();
  logind.prepareForSleep(true);
  ASSERT_TRUE(waitForCall(seen, isLeave)) << "no leave before sleeping";
  EXPECT_TRUE(monitor->policy().sleeping);
  EXPECT_EQ(reports().back().clientId, before);

  seen = reports().size();
  logind.prepareForSleep(false);
  ASSERT_TRUE(waitForCall(seen, isActive)) << "no report after waking";
  EXPECT_FALSE(monitor->policy().sleeping);
  EXPECT_NE(reports().back().clientId, before) << "a new stretch after the leave";
}

TEST_F(ActivitySourcesTest, ALockedSessionIsAwayAndUnlockingIsActiveAgain) {
  FakeLogind logind;
  startMonitor();
  waitForSession();
  ASSERT_TRUE(waitForCall(0, isActive));

  std::size_t seen = reports().size();
  logind.setLockedHint(true);
  ASSERT_TRUE(waitForCall(seen, isAway));
  EXPECT_TRUE(monitor->policy().locked);
  EXPECT_EQ(sources->consoleSession()->screenLocked, true);

  seen = reports().size();
  logind.setLockedHint(false);
  ASSERT_TRUE(waitForCall(seen, isActive));
  EXPECT_FALSE(monitor->policy().locked);
}

TEST_F(ActivitySourcesTest, ASessionOffTheConsoleIsAway) {
  FakeLogind logind;
  startMonitor();
  waitForSession();
  const std::size_t seen = reports().size();
  logind.setActive(false);
  ASSERT_TRUE(waitForCall(seen, isAway));
  EXPECT_FALSE(monitor->policy().sessionActive);
  EXPECT_EQ(sources->consoleSession()->onConsole, false);
}

TEST_F(ActivitySourcesTest, ALockFromBeforeTheStartIsReadOnceTheSessionIsFound) {
  FakeLogind logind;
  logind.setLockedHint(true);
  startMonitor();
  waitForSession();
  ASSERT_TRUE(waitFor([this] { return !reports().empty() && isAway(reports().back()); }));
  EXPECT_TRUE(monitor->policy().locked);
  const auto calls = logind.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "org.freedesktop.login1.Manager.GetSession"), calls.end());
}

TEST_F(ActivitySourcesTest, WithoutASessionForAutoTheSessionOfThisProcessIsUsed) {
  FakeLogind logind;
  logind.refuseGetSession(true);
  startMonitor();
  waitForSession();
  const auto calls = logind.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "org.freedesktop.login1.Manager.GetSessionByPID"), calls.end());
  ASSERT_TRUE(sources->consoleSession().has_value());
  EXPECT_EQ(sources->consoleSession()->onConsole, true);
}

// Signals count only from logind itself, even when the connection also hears everyone else.
TEST_F(ActivitySourcesTest, ASleepSignalFromAnyoneButLogindIsIgnored) {
  FakeLogind logind;
  const guint everything = g_dbus_connection_signal_subscribe(
      logind.bus(), nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer) {}, nullptr,
      nullptr);
  startMonitor();
  waitForSession();
  ASSERT_TRUE(waitForCall(0, isActive));

  // Sent on the same connection before the control call, so it arrives first.
  GError* rawError = nullptr;
  ASSERT_TRUE(g_dbus_connection_emit_signal(logind.bus(), nullptr, "/org/freedesktop/login1",
                                            "org.freedesktop.login1.Manager", "PrepareForSleep",
                                            g_variant_new("(b)", TRUE), &rawError));
  GErrorPtr error(rawError);
  const std::size_t seen = reports().size();
  logind.setLockedHint(true);
  ASSERT_TRUE(waitForCall(seen, isAway));
  EXPECT_FALSE(monitor->policy().sleeping);
  for (const auto& report : reports()) EXPECT_FALSE(report.leave);
  g_dbus_connection_signal_unsubscribe(logind.bus(), everything);
}

// The monitor keeps its tick and its other sources when logind is missing: the idle time still
// decides, and the session bus's screen saver still locks.
class WithoutLogindTest : public ActivitySourcesTest {
 protected:
  // Owns the screen saver's name on a connection of its own and sends its ActiveChanged until
  // the monitor reports `wanted`. The sources' proxy may not be listening yet when the first one
  // goes out; a repeated ActiveChanged means nothing more than the first.
  void screenSaverActive(bool active, const std::function<bool(const Report&)>& wanted) {
    if (!screenSaver_) {
      GError* rawError = nullptr;
      GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &rawError));
      GErrorPtr error(rawError);
      ASSERT_TRUE(address) << (error ? error->message : "");
      screenSaver_ = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
          address.get(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &rawError));
      error.reset(rawError);
      ASSERT_TRUE(screenSaver_) << (error ? error->message : "");
      GVariant* owned = g_dbus_connection_call_sync(
          screenSaver_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          10000, nullptr, nullptr);
      ASSERT_NE(owned, nullptr);
      g_variant_unref(owned);
    }
    const std::size_t seen = reports().size();
    struct Resend {
      GDBusConnection* connection;
      gboolean active;
    } resend{screenSaver_.get(), active};
    auto send = [](gpointer data) -> gboolean {
      auto* what = static_cast<Resend*>(data);
      g_dbus_connection_emit_signal(what->connection, nullptr, "/org/freedesktop/ScreenSaver",
                                    "org.freedesktop.ScreenSaver", "ActiveChanged", g_variant_new("(b)", what->active),
                                    nullptr);
      return G_SOURCE_CONTINUE;
    };
    send(&resend);
    GSource* timer = g_timeout_source_new(50);
    g_source_set_callback(timer, send, &resend, nullptr);
    g_source_attach(timer, executor.context());
    const bool reported = waitForCall(seen, wanted);
    g_source_destroy(timer);
    g_source_unref(timer);
    EXPECT_TRUE(reported) << "the screen saver's ActiveChanged(" << active << ") was not reported";
  }

  // The tick still runs: idle past the limit is away within a second or so.
  void expectTheTickToDecide() {
    ASSERT_TRUE(waitForCall(0, isActive));
    const std::size_t seen = reports().size();
    display->idle = HalvoActivityMonitor::kIdleLimitSeconds;
    ASSERT_TRUE(waitForCall(seen, isAway)) << "the tick did not publish the idle time";
    const std::size_t away = reports().size();
    display->idle = 0;
    ASSERT_TRUE(waitForCall(away, isActive));
  }

  GObjectPtr<GDBusConnection> screenSaver_;
};

TEST_F(WithoutLogindTest, ASystemBusWithoutLogindLeavesTheOtherSourcesWorking) {
  // The session bus, on which nobody plays logind, stands in for the system bus.
  ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS"), 1), 0);
  startMonitor();
  expectTheTickToDecide();
  screenSaverActive(true, isAway);
  EXPECT_TRUE(monitor->policy().locked);
  screenSaverActive(false, isActive);
  EXPECT_FALSE(monitor->policy().locked);
  EXPECT_FALSE(sources->saw(ActivityEvent::consoleSessionFound));
  EXPECT_FALSE(sources->consoleSession().has_value());
}

TEST_F(WithoutLogindTest, NoSystemBusAtAllLeavesTheOtherSourcesWorking) {
  ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1), 0);
  startMonitor();
  expectTheTickToDecide();
  screenSaverActive(true, isAway);
  EXPECT_FALSE(sources->consoleSession().has_value());
}

TEST_F(ActivitySourcesTest, DisplaysGoingToSleepAreFoundByTheTickAndWakingReadsTheSession) {
  FakeLogind logind;
  startMonitor();
  waitForSession();
  ASSERT_TRUE(waitForCall(0, isActive));

  std::size_t seen = reports().size();
  display->asleep = true;
  ASSERT_TRUE(waitForCall(seen, isAway));
  EXPECT_TRUE(monitor->policy().screensSleeping);

  // A lock that came while the displays were off still holds once they are back.
  logind.setLockedHint(true);
  ASSERT_TRUE(waitFor([this] { return sources->saw(ActivityEvent::screenLocked); }));
  display->asleep = false;
  ASSERT_TRUE(waitFor([this] { return sources->saw(ActivityEvent::screensDidWake); }));
  EXPECT_FALSE(monitor->policy().screensSleeping);
  EXPECT_TRUE(monitor->policy().locked);

  // An unknown state changes nothing.
  display->asleep = std::nullopt;
  seen = sources->events.size();
  logind.setLockedHint(false);
  ASSERT_TRUE(waitForCall(reports().size(), isActive));
  EXPECT_EQ(sources->events.size(), seen + 1);
}

TEST_F(WithoutLogindTest, NoScreenSaverOnTheSessionBusLeavesLogindWorking) {
  // Nothing owns org.freedesktop.ScreenSaver on the session's private bus.
  FakeLogind logind;
  startMonitor();
  waitForSession();
  expectTheTickToDecide();
  const std::size_t seen = reports().size();
  logind.setLockedHint(true);
  ASSERT_TRUE(waitForCall(seen, isAway));
}

TEST_F(ActivitySourcesTest, StoppingEndsTheWatchAndLeaves) {
  FakeLogind logind;
  startMonitor();
  waitForSession();
  ASSERT_TRUE(waitForCall(0, isActive));
  monitor->stop();
  ASSERT_TRUE(waitFor([this] { return isLeave(reports().back()); }));
  EXPECT_FALSE(sources->consoleSession().has_value());

  // The test listens for the last change itself: once it has heard it, the two changes before it
  // would have reached the sources too, had they still been listening.
  bool heardLast = false;
  const guint listening = g_dbus_connection_signal_subscribe(
      logind.bus(), "org.freedesktop.login1", "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer heard) {
        GVariant* changed = g_variant_get_child_value(parameters, 1);
        gboolean active = TRUE;
        if (g_variant_lookup(changed, "Active", "b", &active) && !active) *static_cast<bool*>(heard) = true;
        g_variant_unref(changed);
      },
      &heardLast, nullptr);
  const std::size_t events = sources->events.size();
  logind.setLockedHint(true);
  logind.prepareForSleep(true);
  logind.setActive(false);
  EXPECT_TRUE(waitFor([&] { return heardLast; }));
  g_dbus_connection_signal_unsubscribe(logind.bus(), listening);
  EXPECT_EQ(sources->events.size(), events);
}

}  // namespace
}  // namespace halvo::test
