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

// Iterates the default context until `done`, which reads the X server, answers true.
bool waitUntil(const std::function<bool()>& done) { return iterateUntilObserved(g_main_context_default(), done); }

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

  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(run("xdotool key shift"));
  const std::optional<double> after = display.idleSeconds();
  const std::chrono::duration<double> sincePress = std::chrono::steady_clock::now() - pressed;
  ASSERT_TRUE(after.has_value());
  // Counted again from the key press, however long xdotool took on a loaded machine; without the
  // reset it would be at least `grown` more.
  EXPECT_LT(*after, sincePress.count() + grown / 2);
}

TEST(X11DisplayActivity, DisplaysAreNotReportedAsleepWhileTheyAreOn) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  X11DisplayActivity display;
  // Xvfb has no DPMS, which reads as unknown; a server with it reports the displays on.
  EXPECT_FALSE(display.screensAsleep().value_or(false));
}

}  // namespace
}  // namespace halvo::test
