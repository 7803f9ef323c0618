// Presence through a real WebKit page against the stand-in web application, fed by the desktop's
// own activity sources: the X server's idle time and the fake logind on the test session's
// private system bus. Runs under tests/harness/test-session.sh --tls --display --system-bus; each
// test is its own process.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/presence/halvo_activity_monitor.h"
#include "app/presence/halvo_presence_publisher.h"
#include "base/text.h"
#include "base/uuid.h"
#include "platform/linux/desktop_activity_sources.h"
#include "platform/linux/x11_display_activity_gtk.h"
#include "support/fake_logind.h"
#include "support/stand_in_calls.h"
#include "support/stand_in_page_test_gtk.h"
#include "support/stand_in_web_app.h"
#include "support/web_view_window_gtk.h"

namespace halvo {
namespace {

using nlohmann::json;
using test::StandInPresenceReport;
using test::waitUntil;

const HalvoIdentity kUser{"user-1", "workspace-1"};

// What a report said: "active", "away" or "leave".
std::string kindOf(const StandInPresenceReport& report) {
  if (report.body.value("leave", false)) return "leave";
  return report.body.value("active", false) ? "active" : "away";
}

// The kinds in order, each run of repeats counted once: an unchanged activity is reported again
// every ten seconds, which a slow machine may reach while the test waits.
std::vector<std::string> kindsInOrder(const std::vector<StandInPresenceReport>& reports) {
  std::vector<std::string> kinds;
  for (const auto& report : reports) {
    const std::string kind = kindOf(report);
    if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
  }
  return kinds;
}

class PresencePageTest : public test::SignedInStandInPageTest {
 protected:
  void TearDown() override {
    monitor.reset();
    SignedInStandInPageTest::TearDown();
  }

  // Waits until the stand-in has a report of `kind`, and answers the reports so far.
  std::vector<StandInPresenceReport> waitForReport(const std::string& kind) {
    std::vector<StandInPresenceReport> reports;
    EXPECT_TRUE(waitUntil([&] {
      reports = test::presenceReports(*app);
      return !reports.empty() && kindOf(reports.back()) == kind;
    })) << "no report of " << kind;
    return reports;
  }

  std::shared_ptr<HalvoActivityMonitor> monitor;
};

TEST_F(PresencePageTest, ThePageReportsActiveThenAwayOnceTheScreenLocksThenTheLeave) {
  std::weak_ptr<WebKitWebViewAdapter> weakView = window->view;
  auto publisher = HalvoPresencePublisher::make(
      executor, []() { return std::optional<HalvoIdentity>(kUser); },
      [weakView]() -> std::shared_ptr<SessionPage> { return weakView.lock(); });
  monitor = HalvoActivityMonitor::make(
      publisher, DesktopActivitySources::make(executor, std::make_shared<X11DisplayActivity>()), executor);

  // The fresh display has had no input for less than the idle limit.
  monitor->start();
  waitForReport("active");

  test::FakeLogind logind;
  logind.setLockedHint(true);
  waitForReport("away");

  monitor->stop();
  const auto reports = waitForReport("leave");

  EXPECT_EQ(kindsInOrder(reports), (std::vector<std::string>{"active", "away", "leave"}));
  // One stretch of presence: every report and the leave carry the same client identifier, a
  // lower-case UUID, and each came with the page's session cookie and the user in its header.
  const std::string clientId = reports.front().body.at("clientId").get<std::string>();
  EXPECT_TRUE(Uuid::parse(clientId).has_value()) << clientId;
  EXPECT_EQ(clientId, asciiLowercased(clientId));
  for (const auto& report : reports) {
    EXPECT_EQ(report.body, (json{{"identity", kUser.toJson()},
                                 {"clientId", clientId},
                                 {"active", kindOf(report) == "active"},
                                 {"leave", kindOf(report) == "leave"}}));
    EXPECT_TRUE(report.sessionCookie);
    ASSERT_TRUE(report.identityHeader);
    EXPECT_EQ(json::parse(*report.identityHeader), kUser.toJson());
  }
}

}  // namespace
}  // namespace halvo
