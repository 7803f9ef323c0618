/*
 * Checks on a real GTK window that a task which never waits, only yielding between steps, still
 * lets the window redraw. The window must draw once. Then a yieldNow loop runs for over 1000
 * turns, a queued redraw must arrive while the loop is still going, and setting stop lets it
 * finish. iterateUntil drives the executor's context until its condition holds or kHangLimit
 * passes.
 */
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "base/sleep.h"
#include "base/spawn.h"
#include "platform/linux/glib_executor.h"
#include "support/run_on_loop.h"

// Runs inside tests/harness/test-session.sh --display: a real window on Xvfb with openbox.

namespace halvo {
namespace {

using test::iterateUntil;

// Shared by the test and the task through a shared_ptr. turns counts loop passes, and finished is
// set only once stop has been seen.
struct Busy {
  bool stop = false;
  bool finished = false;
  long turns = 0;
};

// Work that never waits for anything: it only lets other posted work run between its steps.
Task<void> keepYielding(std::shared_ptr<Busy> busy) {
  while (!busy->stop) {
    ++busy->turns;
    auto turn = yieldNow();
    co_await turn;
  }
  busy->finished = true;
}

// Returning FALSE lets any other draw handlers still run.
gboolean countDraw(GtkWidget*, cairo_t*, gpointer draws) {
  ++*static_cast<int*>(draws);
  return FALSE;
}

TEST(GlibExecutorOnGtk, ABusyTaskDoesNotStopAWindowFromRedrawing) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GlibExecutor executor;
  GMainContext* context = executor.context();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, 200, 120);
  gtk_container_add(GTK_CONTAINER(window), area);
  int draws = 0;
  g_signal_connect(area, "draw", G_CALLBACK(countDraw), &draws);
  gtk_widget_show_all(window);
  ASSERT_TRUE(iterateUntil(
      context, [&draws] { return draws > 0; }, test::kHangLimit))
      << "the window never drew";

  auto busy = std::make_shared<Busy>();
  spawn(executor, keepYielding(busy));
  ASSERT_TRUE(iterateUntil(
      context, [&busy] { return busy->turns > 1000; }, test::kHangLimit));
  const int before = draws;
  gtk_widget_queue_draw(area);
  EXPECT_TRUE(iterateUntil(
      context, [&draws, before] { return draws > before; }, test::kHangLimit))
      << "the window did not redraw while a task kept the loop busy";
  // The task has not ended yet, so the redraw above happened while it was running.
  EXPECT_FALSE(busy->finished);

  busy->stop = true;
  EXPECT_TRUE(iterateUntil(
      context, [&busy] { return busy->finished; }, test::kHangLimit));
  gtk_widget_destroy(window);
  test::drain(context);
}

}  // namespace
}  // namespace halvo
