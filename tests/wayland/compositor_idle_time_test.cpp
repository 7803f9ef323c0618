// The session's idle source against a real compositor: the test session's headless mutter
// (tests/harness/test-session.sh --wayland), which serves its idle monitor on the session bus.
// Nothing sends it input, so its idle time only grows.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/linux/glib_executor.h"
#include "platform/linux/glib_logger.h"
#include "platform/linux/session_display_activity.h"
#include "support/log_capture.h"
#include "support/run_on_loop.h"

namespace halvo::test {
namespace {

using IdleSource = SessionDisplayActivity::IdleSource;

constexpr const char* kLogDomain = "com.vantrel.Halvo.Test";

// The compositor's own count, asked directly; none when it does not answer.
std::optional<double> compositorIdleSeconds(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, std::string(SessionDisplayActivity::kIdleMonitorName).c_str(),
      std::string(SessionDisplayActivity::kIdleMonitorPath).c_str(), "org.gnome.Mutter.IdleMonitor", "GetIdletime",
      nullptr, G_VARIANT_TYPE("(t)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  guint64 milliseconds = 0;
  g_variant_get(reply, "(t)", &milliseconds);
  g_variant_unref(reply);
  return static_cast<double>(milliseconds) / 1000.0;
}

std::vector<std::string> idleLog() {
  std::vector<std::string> messages;
  for (const LogEntry& entry : capturedLogs()) {
    const auto domain = entry.fields.find("GLIB_DOMAIN");
    if (domain != entry.fields.end() && domain->second == kLogDomain) messages.push_back(entry.fields.at("MESSAGE"));
  }
  return messages;
}

TEST(CompositorIdleTime, TheSessionIsAWaylandSession) {
  ProcessEnvironment environment;
  ASSERT_TRUE(environment.get("WAYLAND_DISPLAY").has_value()) << "run it through tests/harness/test-session.sh --wayland";
  EXPECT_TRUE(SessionDisplayActivity::isWaylandSession(environment));
}

TEST(CompositorIdleTime, TheCompositorsIdleTimeIsReadAndGrowsWhileNoInputComes) {
  ProcessEnvironment environment;
  GlibExecutor executor;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  captureLogs();
  auto activity = SessionDisplayActivity::make(executor, SessionDisplayActivity::isWaylandSession(environment), nullptr,
                                               bus, std::make_shared<GLibLogger>(kLogDomain, "Test"));

  // The reader asks as the monitor's tick does; each answer is the compositor's count when it was
  // asked, so it never runs ahead of the compositor's count asked afterwards.
  std::optional<double> first;
  ASSERT_TRUE(iterateUntilObserved(executor.context(), [&] { return (first = activity->idleSeconds()).has_value(); }));
  EXPECT_EQ(activity->idleSource(), IdleSource::compositorIdleMonitor);
  const std::optional<double> direct = compositorIdleSeconds(bus);
  ASSERT_TRUE(direct.has_value());
  EXPECT_GE(*first, 0.0);
  EXPECT_LE(*first, *direct);

  std::optional<double> later;
  ASSERT_TRUE(iterateUntilObserved(executor.context(), [&] {
    later = activity->idleSeconds();
    return later && *later >= *first + 0.5;
  })) << "the idle time stayed at " << *first << " s";
  EXPECT_LE(*later, *compositorIdleSeconds(bus));

  EXPECT_EQ(idleLog(), std::vector<std::string>{std::string(SessionDisplayActivity::logSentence(
                           IdleSource::compositorIdleMonitor))});
  activity.reset();
  drain(executor.context());
  g_object_unref(bus);
}

}  // namespace
}  // namespace halvo::test
