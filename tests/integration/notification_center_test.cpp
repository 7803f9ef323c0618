// The notification layer over GDBus against a fake notification service on the test session's
// bus. Each test runs as its own process inside tests/harness/test-session.sh.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "../unit/platform/scratch_directory.h"
#include "notification_layer_fixture.h"
#include "platform/environment.h"
#include "platform/platform_error.h"
#include "support/bus_client.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::BusClient;
using test::FakeNotificationServer;

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

long errorCode(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const PlatformError& failure) {
    EXPECT_EQ(failure.domain(), "com.vantrel.Halvo.Notifications");
    return failure.code();
  } catch (const std::exception& other) {
    ADD_FAILURE() << "another error: " << other.what();
  }
  return 0;
}

class NotificationCenterTest : public test::NotificationLayerFixture {
 protected:
  // Posts one notification and answers the id the service gave it.
  std::uint32_t postOne(const std::string& identifier = "n-1") {
    NotificationRequest request = aRequest(identifier, "Ada Lovelace", "Lunch?");
    request.content.userInfo = {{"deliveryId", "D-1"}};
    EXPECT_FALSE(post(std::move(request)));
    const auto records = server->notifyRecords();
    return records.empty() ? 0 : records.back().at("id").get<std::uint32_t>();
  }

  // Lets every message already on its way to this process arrive and be handled: a round trip
  // from `client` to this process comes back only after the client's earlier messages did.
  void settle(BusClient& client) {
    const std::string self = g_dbus_connection_get_unique_name(connection.get());
    client.call(executor.context(), self, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr);
    test::drain(executor.context());
  }
};

TEST_F(NotificationCenterTest, PostsTheTextActionsAndHintsOfARequest) {
  test::ScratchDirectory scratch;
  const fs::path image = scratch.path() / "preview.jpg";
  std::ofstream(image) << "jpeg";
  NotificationRequest request = aRequest("n-1", "Ada Lovelace", "Lunch at noon?", NotificationOrigin::remote);
  request.content.subtitle = "#general";
  request.content.sound = true;
  request.content.imagePath = image;
  request.content.userInfo = {{"deliveryId", "D-1"}};
  EXPECT_FALSE(post(request));

  const auto records = server->records();
  ASSERT_EQ(records.size(), 1u);
  const json& notify = records[0];
  EXPECT_EQ(notify["method"], "Notify");
  EXPECT_EQ(notify["app_name"], "Vantrel Halvo");
  EXPECT_EQ(notify["replaces_id"], 0);
  EXPECT_EQ(notify["summary"], "Ada Lovelace");
  EXPECT_EQ(notify["body"], "#general\nLunch at noon?");
  EXPECT_EQ(notify["actions"], (json{"default", "Open"}));
  EXPECT_EQ(notify["hints"], (json{{"desktop-entry", "com.vantrel.Halvo"},
                                   {"category", "im.received"},
                                   {"image-path", "file://" + image.string()},
                                   {"sound-name", "message-new-instant"}}));
  EXPECT_EQ(notify["expire_timeout"], -1);

  const std::vector<Notification> delivered = center->deliveredNotifications();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].request.identifier, "n-1");
  EXPECT_EQ(delivered[0].request.origin, NotificationOrigin::remote);
  EXPECT_EQ(delivered[0].request.content.userInfo, (json{{"deliveryId", "D-1"}}));
  EXPECT_GT(delivered[0].date, 0);
}

TEST_F(NotificationCenterTest, ABodyIsEscapedExactlyWhenTheServiceReadsMarkup) {
  const struct {
    const char* name;
    std::vector<std::string> capabilities;
    const char* body;
  } cases[] = {
      {"markup", {"actions", "body", "body-markup"}, "&lt;b&gt;Hi&lt;/b&gt; &amp; bye"},
      {"plain text", {"actions", "body"}, "<b>Hi</b> & bye"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    server.emplace(c.capabilities);
    EXPECT_FALSE(post(aRequest("n-1", "<i>Ada</i>", "<b>Hi</b> & bye")));
    const auto records = server->notifyRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["body"], c.body);
    // The summary is plain text by definition.
    EXPECT_EQ(records[0]["summary"], "<i>Ada</i>");
  }
}

TEST_F(NotificationCenterTest, TextThatIsNotValidUtf8GoesOutWithReplacementCharacters) {
  // D-Bus carries only valid UTF-8 without NUL; anything else in the text must not cost the
  // notification, nor the rest of the text after it.
  NotificationRequest request = aRequest("n-1", std::string("Ada\xFF Love\0lace", 14), std::string("<b>\xC3\x28</b>"));
  request.content.subtitle = std::string("#gen\0eral", 9);
  EXPECT_FALSE(post(request));

  const auto records = server->notifyRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["summary"], "Ada\uFFFD Love\uFFFDlace");
  EXPECT_EQ(records[0]["body"], "#gen\uFFFDeral\n&lt;b&gt;\uFFFD(&lt;/b&gt;");
}

TEST_F(NotificationCenterTest, PostingAnIdentifierAgainReplacesTheEarlierNotification) {
  const std::uint32_t first = postOne("halvo-notification-test");
  const std::uint32_t second = postOne("halvo-notification-test");
  postOne("another");

  const auto records = server->notifyRecords();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1]["replaces_id"], first);
  EXPECT_EQ(second, first);
  EXPECT_EQ(records[2]["replaces_id"], 0);
  ASSERT_EQ(center->deliveredNotifications().size(), 2u);
  EXPECT_EQ(center->deliveredNotifications()[0].request.identifier, "halvo-notification-test");
}

TEST_F(NotificationCenterTest, ATapOfTheServiceReachesTheDelegateWithItsActivationToken) {
  const std::uint32_t id = postOne();
  server->invoke(id, "default", "token-42");
  waitFor([this] { return !delegate->responses.empty(); });

  ASSERT_EQ(delegate->responses.size(), 1u);
  const NotificationResponse& response = delegate->responses[0];
  EXPECT_EQ(response.actionIdentifier, "default");
  EXPECT_EQ(response.activationToken, "token-42");
  EXPECT_EQ(response.notification.request.identifier, "n-1");
  // The user info never left the process; it comes back from the registry.
  EXPECT_EQ(response.notification.request.content.userInfo, (json{{"deliveryId", "D-1"}}));
}

TEST_F(NotificationCenterTest, OnlyTheDefaultActionOfANotificationOfOursIsATap) {
  const std::uint32_t id = postOne();
  server->invoke(id, "reply");
  server->invoke(id + 100, "default");
  server->invoke(id, "default");
  // The service's signals arrive in the order it sent them: the first two came before this one.
  waitFor([this] { return !delegate->responses.empty(); });

  ASSERT_EQ(delegate->responses.size(), 1u);
  EXPECT_EQ(delegate->responses[0].activationToken, std::nullopt);
}

TEST_F(NotificationCenterTest, SignalsFromAnotherBusClientAreIgnored) {
  const std::uint32_t id = postOne();
  BusClient stranger;
  const std::string self = g_dbus_connection_get_unique_name(connection.get());
  const std::string path(GDBusNotificationCenter::kServicePath);
  const std::string interface(GDBusNotificationCenter::kServiceName);
  // To everyone, and straight to us, as a spoofer would.
  stranger.emitSignal(std::nullopt, path, interface, "ActivationToken", g_variant_new("(us)", id, "forged"));
  stranger.emitSignal(std::nullopt, path, interface, "ActionInvoked", g_variant_new("(us)", id, "default"));
  stranger.emitSignal(self, path, interface, "ActionInvoked", g_variant_new("(us)", id, "default"));
  stranger.emitSignal(self, path, interface, "NotificationClosed", g_variant_new("(uu)", id, 2u));
  settle(stranger);

  EXPECT_TRUE(delegate->responses.empty());
  EXPECT_EQ(center->deliveredNotifications().size(), 1u);

  // The service itself is still heard, and the forged token was not kept for it.
  server->invoke(id);
  waitFor([this] { return !delegate->responses.empty(); });
  ASSERT_EQ(delegate->responses.size(), 1u);
  EXPECT_EQ(delegate->responses[0].activationToken, std::nullopt);
}

TEST_F(NotificationCenterTest, ClosedNotificationsLeaveTheRegistry) {
  const std::uint32_t first = postOne("n-1");
  postOne("n-2");
  postOne("n-3");
  server->close(first);
  waitFor([this] { return center->deliveredNotifications().size() == 2; });

  center->removeDeliveredNotifications({"n-2", "unknown"});
  EXPECT_EQ(center->deliveredNotifications().size(), 1u);
  center->removeAllDeliveredNotifications();
  EXPECT_TRUE(center->deliveredNotifications().empty());

  waitFor([this] {
    std::size_t closes = 0;
    for (const auto& record : server->records()) closes += record["method"] == "CloseNotification" ? 1 : 0;
    return closes == 2;
  });
  std::vector<std::uint32_t> closed;
  for (const auto& record : server->records()) {
    if (record["method"] == "CloseNotification") closed.push_back(record["id"]);
  }
  EXPECT_EQ(closed, (std::vector<std::uint32_t>{first + 1, first + 2}));
}

// A sign-out clears every notification while a post may still be on its way: held at the
// service's capabilities (before `Notify`) it is not posted; held at `Notify` itself it is closed
// as soon as its id comes back. Either way the registry stays empty.
TEST_F(NotificationCenterTest, ClearingWithdrawsThePostsStillOnTheirWay) {
  for (const char* method : {"GetCapabilities", "Notify"}) {
    SCOPED_TRACE(method);
    server.reset();
    server.emplace();
    server->hold(method);
    test::LoopTask<void> posting(executor, center->add(aRequest("n-1", "Ada Lovelace", "Lunch?")));
    ASSERT_TRUE(waitFor([&] { return server->held(method) == 1; }));

    center->removeAllDeliveredNotifications();
    server->release(method);
    EXPECT_FALSE(posting.wait().error);

    EXPECT_TRUE(center->deliveredNotifications().empty());
    if (std::string_view(method) == "Notify") {
      const auto shown = server->notifyRecords();
      ASSERT_EQ(shown.size(), 1u);
      ASSERT_TRUE(waitFor([&] { return server->records().size() == 2; }));
      EXPECT_EQ(server->records()[1], (json{{"method", "CloseNotification"}, {"id", shown[0]["id"]}}));
    } else {
      // The post has ended; a Notify it sent would have reached the service before its reply.
      EXPECT_TRUE(server->records().empty());
    }
  }

  // A post that starts after the clearing is shown as ever.
  EXPECT_FALSE(post(aRequest("n-2", "Ada Lovelace", "Still there?")));
  EXPECT_EQ(server->notifyRecords().size(), 2u);
  EXPECT_EQ(center->deliveredNotifications().size(), 1u);
}

// The desktop's notification daemon restarts: what the old one showed is gone from the screen,
// so the registry forgets it ("Check delivery status" no longer finds it), and a later clearing
// closes only what the new one shows.
TEST_F(NotificationCenterTest, WhenTheServiceChangesOwnerTheOldOwnersEntriesAreDropped) {
  postOne("n-1");
  postOne("n-2");
  ASSERT_EQ(center->deliveredNotifications().size(), 2u);

  server.reset();
  ASSERT_TRUE(waitFor([this] { return center->deliveredNotifications().empty(); }));

  server.emplace();
  const std::uint32_t shown = postOne("n-3");
  ASSERT_EQ(center->deliveredNotifications().size(), 1u);
  EXPECT_EQ(center->deliveredNotifications()[0].request.identifier, "n-3");

  center->removeAllDeliveredNotifications();
  ASSERT_TRUE(waitFor([this] { return server->records().size() == 2; }));
  EXPECT_EQ(server->records()[1], (json{{"method", "CloseNotification"}, {"id", shown}}));
}

TEST_F(NotificationCenterTest, TheStatusCombinesConsentDesktopSwitchAndService) {
  const struct {
    const char* name;
    std::optional<const char*> consent;
    int status;
    int alertSetting;
  } cases[] = {
      {"never asked", std::nullopt, 0, 1},
      {"refused", "refused", 1, 1},
      {"granted", "granted", 2, 2},
      {"an unknown record", "maybe", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.consent) {
      defaults->setString(kNotificationConsentKey, *c.consent);
    } else {
      defaults->remove(kNotificationConsentKey);
    }
    const NotificationSettings read = settings();
    EXPECT_EQ(read.authorizationStatus, c.status);
    EXPECT_EQ(read.alertSetting, c.alertSetting);
    EXPECT_EQ(read.alertStyle, 1);
  }

  // Granted, but no notification service runs.
  defaults->setString(kNotificationConsentKey, kNotificationConsentGranted);
  server.reset();
  EXPECT_EQ(settings().authorizationStatus, 4);
}

TEST_F(NotificationCenterTest, TheDesktopsSwitchForTheApplicationIsHonoured) {
  // Settings kept in this process only; GSettings takes its backend at its first use, which
  // nothing in this test process has made yet.
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
  GSettingsSchema* schema = g_settings_schema_source_lookup(
      g_settings_schema_source_get_default(), "org.gnome.desktop.notifications.application", TRUE);
  ASSERT_NE(schema, nullptr) << "gsettings-desktop-schemas is not installed (scripts/setup.sh installs it)";
  const std::string path = GDBusNotificationCenter::desktopSwitchPath("com.vantrel.Halvo");
  const GObjectPtr<GSettings> application =
      GObjectPtr<GSettings>::adopt(g_settings_new_full(schema, nullptr, path.c_str()));
  g_settings_schema_unref(schema);

  const struct {
    const char* name;
    bool enable;
    bool banners;
    int status;
    int alertStyle;
  } cases[] = {
      {"on", true, true, 2, 1},
      {"banners hidden", true, false, 2, 0},
      {"switched off", false, true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_settings_set_boolean(application.get(), "enable", c.enable);
    g_settings_set_boolean(application.get(), "show-banners", c.banners);
    const NotificationSettings read = settings();
    EXPECT_EQ(read.authorizationStatus, c.status);
    EXPECT_EQ(read.alertStyle, c.alertStyle);
  }
  EXPECT_EQ(errorCode(post(aRequest("n-1", "Ada", "Lunch?"))), NotificationCenter::kNotAllowed);
  EXPECT_TRUE(server->records().empty());
}

TEST_F(NotificationCenterTest, NothingIsPostedWhileTheStatusForbidsIt) {
  for (const char* consent : {"refused", ""}) {
    SCOPED_TRACE(consent);
    defaults->setString(kNotificationConsentKey, consent);
    EXPECT_EQ(errorCode(post(aRequest("n-1", "Ada", "Lunch?"))), NotificationCenter::kNotAllowed);
  }
  EXPECT_TRUE(server->records().empty());
  EXPECT_TRUE(center->deliveredNotifications().empty());
}

TEST_F(NotificationCenterTest, WithoutAServiceAPostFails) {
  server.reset();
  EXPECT_EQ(errorCode(post(aRequest("n-1", "Ada", "Lunch?"))), NotificationCenter::kServiceFailed);
  EXPECT_TRUE(center->deliveredNotifications().empty());
}

TEST_F(NotificationCenterTest, WhileActiveTheDelegateDecidesHowANotificationIsPresented) {
  const struct {
    const char* name;
    bool active;
    bool withDelegate;
    PresentationOptions options;
    bool asked;
    bool posted;
    bool sound;
  } cases[] = {
      {"inactive: shown with its sound, nobody asked", false, true, presentation::none, false, true, true},
      {"active, banner and sound", true, true, presentation::banner | presentation::sound, true, true, true},
      {"active, banner only", true, true, presentation::banner, true, true, false},
      {"active, sound only", true, true, presentation::sound | presentation::badge, true, false, false},
      {"active, nothing", true, true, presentation::none, true, false, false},
      {"active without a delegate", true, false, presentation::banner, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    server.emplace();
    delegate->asked.clear();
    delegate->options = c.options;
    center->setDelegate(c.withDelegate ? std::weak_ptr<NotificationCenterDelegate>(delegate)
                                       : std::weak_ptr<NotificationCenterDelegate>());
    center->setApplicationActive([active = c.active] { return active; });
    NotificationRequest request = aRequest("n-1", "Ada", "Lunch?");
    request.content.sound = true;

    EXPECT_FALSE(post(request));

    EXPECT_EQ(delegate->asked.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(delegate->asked[0].request.identifier, "n-1");
    }
    const auto records = server->notifyRecords();
    ASSERT_EQ(records.size(), c.posted ? 1u : 0u);
    if (c.posted) {
      EXPECT_EQ(records[0]["hints"].contains("sound-name"), c.sound);
    }
  }
}

TEST_F(NotificationCenterTest, OpensTheFirstSettingsProgramThatStarts) {
  test::ScratchDirectory scratch;
  const fs::path bin = scratch.path() / "bin";
  fs::create_directories(bin);
  const fs::path marker = scratch.path() / "opened";
  const auto install = [&](const char* program) {
    const fs::path script = bin / program;
    // PATH holds this folder alone, so the script names the one program it needs in full.
    std::ofstream(script) << "#!/bin/sh\necho \"$0 $*\" > " << marker.string() << ".tmp && /bin/mv " << marker.string()
                          << ".tmp " << marker.string() << "\n";
    fs::permissions(script, fs::perms::owner_all);
  };
  const std::string path = *ProcessEnvironment().get("PATH");
  g_setenv("PATH", bin.c_str(), TRUE);

  install("systemsettings");
  EXPECT_FALSE(test::runOnLoop(executor, center->openNotificationSettings()).error);
  waitFor([&] { return fs::exists(marker); });
  EXPECT_EQ(contentsOf(marker), (bin / "systemsettings").string() + " kcm_notifications\n");

  fs::remove(marker);
  install("gnome-control-center");
  EXPECT_FALSE(test::runOnLoop(executor, center->openNotificationSettings()).error);
  waitFor([&] { return fs::exists(marker); });
  EXPECT_EQ(contentsOf(marker), (bin / "gnome-control-center").string() + " notifications\n");
  g_setenv("PATH", path.c_str(), TRUE);
}

// Our consent prompt, answering from a script of answers.
class ScriptedPrompt final : public NotificationConsentPrompt {
 public:
  Task<std::optional<bool>> ask() override {
    ++shown;
    co_return answer;
  }
  std::optional<bool> answer;
  int shown = 0;
};

// No settings page of the desktop can change our own consent record, so while it says refused
// the notification settings are our prompt again; only "Allow" changes the record, and the
// desktop's program is not started.
TEST_F(NotificationCenterTest, WhileOurRecordSaysRefusedTheSettingsAskAgain) {
  test::ScratchDirectory scratch;
  const fs::path bin = scratch.path() / "bin";
  fs::create_directories(bin);
  const fs::path marker = scratch.path() / "opened";
  for (const char* program : {"gnome-control-center", "systemsettings"}) {
    const fs::path script = bin / program;
    std::ofstream(script) << "#!/bin/sh\n: > " << marker.string() << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  const std::string path = *ProcessEnvironment().get("PATH");
  g_setenv("PATH", bin.c_str(), TRUE);

  const auto prompt = std::make_shared<ScriptedPrompt>();
  center = GDBusNotificationCenter::make(executor, connection.get(), {"com.vantrel.Halvo", "Vantrel Halvo"}, defaults,
                                         prompt);
  const struct {
    const char* name;
    std::optional<bool> answer;
    const char* recorded;
    int status;
  } cases[] = {
      {"closed without an answer", std::nullopt, "refused", 1},
      {"Don't Allow", false, "refused", 1},
      {"Allow", true, "granted", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    defaults->setString(kNotificationConsentKey, kNotificationConsentRefused);
    prompt->shown = 0;
    prompt->answer = c.answer;
    EXPECT_FALSE(test::runOnLoop(executor, center->openNotificationSettings()).error);
    EXPECT_EQ(prompt->shown, 1);
    EXPECT_EQ(defaults->string(kNotificationConsentKey), c.recorded);
    EXPECT_EQ(settings().authorizationStatus, c.status);
  }
  // Allowed now, a post is shown at once.
  EXPECT_FALSE(post(aRequest("n-1", "Ada", "Lunch?")));
  EXPECT_EQ(server->notifyRecords().size(), 1u);

  // Once granted, the settings are the desktop's again, and nothing is asked.
  prompt->shown = 0;
  EXPECT_FALSE(test::runOnLoop(executor, center->openNotificationSettings()).error);
  waitFor([&] { return fs::exists(marker); });
  EXPECT_EQ(prompt->shown, 0);
  g_setenv("PATH", path.c_str(), TRUE);

  // Without a prompt to show, asking again fails as the permission request does.
  defaults->setString(kNotificationConsentKey, kNotificationConsentRefused);
  center = GDBusNotificationCenter::make(executor, connection.get(), {"com.vantrel.Halvo", "Vantrel Halvo"}, defaults,
                                         nullptr);
  EXPECT_EQ(errorCode(test::runOnLoop(executor, center->openNotificationSettings()).error),
            NotificationCenter::kPromptUnavailable);
}

TEST_F(NotificationCenterTest, TheDesktopSwitchIsFiledUnderTheApplicationsCanonicalName) {
  EXPECT_EQ(GDBusNotificationCenter::desktopSwitchPath("com.vantrel.Halvo"),
            "/org/gnome/desktop/notifications/application/com-vantrel-halvo/");
  EXPECT_EQ(GDBusNotificationCenter::desktopSwitchPath("Org.Example_App-2"),
            "/org/gnome/desktop/notifications/application/org-example-app-2/");
}

// With the desktop's own switch for the application off, "Allow" in our prompt is not enough for
// notifications to show: the desktop's notification settings start as well, as the button says.
// Any other answer starts nothing.
TEST_F(NotificationCenterTest, AllowingAgainWhileTheDesktopsSwitchIsOffOpensTheDesktopsSettings) {
  // Settings kept in this process only; GSettings takes its backend at its first use, which
  // nothing in this test process has made yet.
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
  GSettingsSchema* schema = g_settings_schema_source_lookup(
      g_settings_schema_source_get_default(), "org.gnome.desktop.notifications.application", TRUE);
  ASSERT_NE(schema, nullptr) << "gsettings-desktop-schemas is not installed (scripts/setup.sh installs it)";
  const std::string switchPath = GDBusNotificationCenter::desktopSwitchPath("com.vantrel.Halvo");
  const GObjectPtr<GSettings> application =
      GObjectPtr<GSettings>::adopt(g_settings_new_full(schema, nullptr, switchPath.c_str()));
  g_settings_schema_unref(schema);
  g_settings_set_boolean(application.get(), "enable", FALSE);

  test::ScratchDirectory scratch;
  const fs::path bin = scratch.path() / "bin";
  fs::create_directories(bin);
  const fs::path started = scratch.path() / "started";
  // Each start appends one line with the program and its arguments.
  const fs::path script = bin / "gnome-control-center";
  std::ofstream(script) << "#!/bin/sh\necho \"$0 $*\" >> " << started.string() << "\n";
  fs::permissions(script, fs::perms::owner_all);
  const std::string path = *ProcessEnvironment().get("PATH");
  g_setenv("PATH", bin.c_str(), TRUE);

  const auto prompt = std::make_shared<ScriptedPrompt>();
  center = GDBusNotificationCenter::make(executor, connection.get(), {"com.vantrel.Halvo", "Vantrel Halvo"}, defaults,
                                         prompt);
  // "Allow" comes last, so that a start by any other answer would be in the record before its line.
  const struct {
    const char* name;
    std::optional<bool> answer;
    const char* recorded;
  } cases[] = {
      {"closed without an answer", std::nullopt, "refused"},
      {"Don't Allow", false, "refused"},
      {"Allow", true, "granted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    defaults->setString(kNotificationConsentKey, kNotificationConsentRefused);
    prompt->shown = 0;
    prompt->answer = c.answer;
    EXPECT_FALSE(test::runOnLoop(executor, center->openNotificationSettings()).error);
    EXPECT_EQ(prompt->shown, 1);
    EXPECT_EQ(defaults->string(kNotificationConsentKey), c.recorded);
    // The desktop's switch still keeps notifications off.
    EXPECT_EQ(settings().authorizationStatus, 1);
  }
  // The file is created before its line is written: a whole line says the start is recorded.
  waitFor([&] { return contentsOf(started).ends_with('\n'); });
  EXPECT_EQ(contentsOf(started), script.string() + " notifications\n");
  g_setenv("PATH", path.c_str(), TRUE);
}

}  // namespace
}  // namespace halvo
