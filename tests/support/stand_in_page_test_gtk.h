#pragma once

// A GUI-test fixture: the stand-in web application, which the application takes for its own
// origin, signed in to in a real web view on the GLib main loop. Skips the test when there is no
// display.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "platform/bundle.h"
#include "platform/environment.h"
#include "platform/linux/glib_executor.h"
#include "shared/halvo_origins.h"
#include "support/run_on_loop.h"
#include "support/stand_in_web_app.h"
#include "support/web_view_window_gtk.h"

namespace halvo::test {

class SignedInStandInPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtkAvailable()) GTEST_SKIP() << "needs a display: run it through tests/harness/test-session.sh --display";
    app.emplace();
    auto environment = std::make_shared<MapEnvironment>();
    environment->set("HALVO_ORIGIN", app->server.origin());
    HalvoOrigins::configure(environment, Bundle::load("/nonexistent-bundle"));
    window.emplace(executor, freshDataDirectory());
    ASSERT_TRUE(window->loadAndWait(app->url("/signin")));
  }

  void TearDown() override {
    window.reset();
    drain(executor.context());
  }

  GlibExecutor executor;
  std::optional<StandInWebApp> app;
  std::optional<WebViewWindow> window;
};

}  // namespace halvo::test
