// The X server's idle time and display power as the activity monitor reads them, on the test
// session's Xvfb display, with xdotool standing in for the user's input.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "platform/linux/x11_display_activity_gtk.h"
#include "support/run_on_loop.h"

namespace halvo::test {
namespace {

using namespace std::chrono_literals;

// Runs a command of the session to its end; true when it succeeded.
bool run(const char* commandLine) {
  gint status = 0;
  GError* error = nullptr;
  const gboolean spawned = g_spawn_command_line_sync(commandLine, nullptr, nullptr, &status, &error);
  if (error) g_error_free(error);
  return spawned && g_spawn_check_wait_status(status, nullptr);
}

// Iterates the default context, waking every 20 ms, until `done` or the deadline.
bool waitUntil(const std::function<bool()>& done) {
  GSource* wake = g_timeout_source_new(20);
  g_source_set_callback(wake, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(wake, nullptr);
  const bool reached = iterateUntil(g_main_context_default(), done, 10s);
  g_source_destroy(wake);
  g_source_unref(wake);
  return reached;
}

TEST(X11DisplayActivity, IdleTimeGrowsWithoutInputAndInputResetsIt) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  X11DisplayActivity display;

  const std::optional<double> first = display.idleSeconds();
  ASSERT_TRUE(first.has_value()) << "the screen-saver extension answered nothing";
  EXPECT_GE(*first, 0.0);

  double grown = 0;
  ASSERT_TRUE(waitUntil([&] {
    grown = display.idleSeconds().value_or(0);
    return grown >= 0.3;
  }));

  ASSERT_TRUE(run("xdotool key shift"));
  const std::optional<double> after = display.idleSeconds();
  ASSERT_TRUE(after.has_value());
  EXPECT_LT(*after, grown);
}

TEST(X11DisplayActivity, DisplaysAreNotReportedAsleepWhileTheyAreOn) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  X11DisplayActivity display;
  // Xvfb has no DPMS, which reads as unknown; a server with it reports the displays on.
  EXPECT_FALSE(display.screensAsleep().value_or(false));
}

}  // namespace
}  // namespace halvo::test
