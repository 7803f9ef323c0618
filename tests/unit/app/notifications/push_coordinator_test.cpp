/*
 * Tests how PushCoordinator reads and requests notification permission, reports the result in its
 * observable texts and flags, and registers for remote notifications. The fake notification centre
 * supplies the authorisation status, answers queued prompts and counts prompts, settings reads,
 * opened settings and removals. The fake remote layer counts registrations, and memory user
 * defaults keep the explained flag from one coordinator to the next. Many tests replace the fakes
 * and call makeCoordinator again, because a coordinator is given them when it is made. run drives
 * each task to completion on the fixture's executor.
 */
#include "app/notifications/push_coordinator.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "push_coordinator_fixture.h"

namespace halvo {
namespace {

using test::FakeNotificationCenter;
using test::RecordingLogger;
using Prompt = FakeNotificationCenter::PromptAnswer;

// User defaults key for the flag showing that the permission has been explained. Tests read it
// back as the string "true".
constexpr const char* kExplained = "halvo.notificationPermissionExplained.v1";

class PushCoordinatorTest : public test::PushCoordinatorFixture {
 protected:
  // These tasks report through the coordinator's fields, so only success is checked here and the
  // test inspects state afterwards.
  void run(Task<void> task) {
    auto outcome = test::runTask(executor, std::move(task));
    EXPECT_TRUE(outcome.succeeded());
  }
};

// A fresh coordinator has asked for nothing. Its acknowledged token revision (-1) sits one below
// the token revision (0).
TEST_F(PushCoordinatorTest, StartsWithTheInitialValues) {
  makeCoordinator();
  EXPECT_EQ(push->permission.get(), "Not requested");
  EXPECT_EQ(push->deliveryStatus.get(), "Waiting for push registration.");
  EXPECT_EQ(push->receiptStatus.get(), "");
  EXPECT_EQ(push->presentationStatus.get(), "");
  EXPECT_EQ(push->testStatus.get(), "");
  EXPECT_FALSE(push->showPermissionHelp.get());
  EXPECT_EQ(push->apnsToken(), std::nullopt);
  EXPECT_EQ(push->registeredBody(), std::nullopt);
  EXPECT_FALSE(push->registeredPush());
  EXPECT_EQ(push->tokenRevision(), 0);
  EXPECT_EQ(push->acknowledgedTokenRevision(), -1);
  EXPECT_FALSE(push->synchronizing());
  EXPECT_FALSE(push->synchronizationRequested());
  EXPECT_EQ(push->localAlertRevision(), 0);
  EXPECT_FALSE(push->authorizationInFlight());
  // Without the composition root's answer, the page counts as not showing.
  EXPECT_FALSE(push->isShowingHalvo());
}

// Device::current takes the id from the keychain's device identifier, which parses as a UUID, and
// the bundle id and environment from Info.json. A missing or non-string environment falls back to
// development, and a missing identifier gives an empty bundle id. The platform is always macos in
// these cases.
TEST_F(PushCoordinatorTest, TheDeviceDescribesThisInstallation) {
  const struct {
    const char* name;
    std::string info;
    std::string bundleId;
    std::string environment;
  } cases[] = {
      {"an environment", R"({"CFBundleIdentifier":"com.vantrel.Halvo","HalvoAPNSEnvironment":"production"})",
       "com.vantrel.Halvo", "production"},
      {"no environment", R"({"CFBundleIdentifier":"com.vantrel.Halvo"})", "com.vantrel.Halvo", "development"},
      {"an environment of another type", R"({"CFBundleIdentifier":"com.vantrel.Halvo","HalvoAPNSEnvironment":true})",
       "com.vantrel.Halvo", "development"},
      {"no bundle identifier", R"({"HalvoAPNSEnvironment":"production"})", "", "production"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case, so Bundle::load sees only this case's keys.
    std::ofstream(scratch.path() / "Info.json") << c.info;
    const Bundle bundle = Bundle::load(scratch.path());
    const NativeKeychain items(keychain, bundle.identifier());
    const PushCoordinator::Device device = PushCoordinator::Device::current(items, bundle);
    EXPECT_EQ(device.id, items.deviceIdentifier());
    EXPECT_TRUE(Uuid::parse(device.id));
    EXPECT_EQ(device.bundleId, c.bundleId);
    EXPECT_EQ(device.platform, "macos");
    EXPECT_EQ(device.environment, c.environment);
  }
}

// Signed in, each refresh maps the status it reads to a permission text and adds exactly one
// registration pass that reaches the question. Statuses 2 and 3 read as Allowed, and any status
// past 3, such as 4 or 9, reads as the check-settings text. A refresh never prompts or registers.
TEST_F(PushCoordinatorTest, ARefreshReadsThePermissionAndThenRunsARegistrationPass) {
  const struct {
    int status;
    const char* permission;
  } cases[] = {
      {0, "Not requested"},
      {1, "Disabled in system settings"},
      {2, "Allowed"},
      {3, "Allowed"},
      {4, "Check system notification settings"},
      {9, "Check system notification settings"},
  };
  makeCoordinator();
  signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    center->settings.authorizationStatus = c.status;
    const int before = passes;
    run(push->refreshPermission());
    EXPECT_EQ(push->permission.get(), c.permission);
    EXPECT_EQ(passes, before + 1);
  }
  EXPECT_EQ(remote->registrations, 0);
  EXPECT_EQ(center->promptsShown, 0);
}

// When a status is already decided there is no prompt: 2, 3 and 4 read as Allowed and register
// once, 1 shows the help without registering, and 5 shows the check-settings text. Each case logs
// the status at info level and writes nothing to defaults.
TEST_F(PushCoordinatorTest, AnAuthorisationRequestActsOnTheStatusItFinds) {
  const struct {
    int status;
    const char* permission;
    int registrations;
    bool help;
  } cases[] = {
      {2, "Allowed", 1, false},
      {3, "Allowed", 1, false},
      {4, "Allowed", 1, false},
      {1, "Disabled in system settings", 0, true},
      {5, "Check system notification settings", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // New fakes for each case, so counts, defaults and log start empty. makeCoordinator passes the
    // new ones in.
    center = std::make_shared<FakeNotificationCenter>();
    remote = std::make_shared<test::FakeRemoteNotifications>();
    defaults = std::make_shared<test::MemoryUserDefaults>();
    log = std::make_shared<RecordingLogger>();
    makeCoordinator();
    center->settings.authorizationStatus = c.status;

    run(push->requestAuthorization());

    EXPECT_EQ(push->permission.get(), c.permission);
    EXPECT_EQ(remote->registrations, c.registrations);
    EXPECT_EQ(push->showPermissionHelp.get(), c.help);
    EXPECT_EQ(center->promptsShown, 0);
    // Only the prompt sets the flag, and nothing here reads it.
    EXPECT_TRUE(defaults->values.empty());
    EXPECT_EQ(log->entries, (std::vector<RecordingLogger::Entry>{
                                {LogLevel::info, "Notification authorization status: " + std::to_string(c.status)}}));
  }
}

// A fresh centre reports status 0, as its log line shows, so the request prompts once. The answer
// decides the permission and only an allow registers. A failed prompt logs its domain, code and
// message at error level and shows kPromptFailed. The explained flag is written in all three
// cases.
TEST_F(PushCoordinatorTest, ThePromptDecidesWhileNothingIsDecided) {
  const struct {
    const char* name;
    Prompt answer;
    const char* permission;
    int registrations;
    std::vector<RecordingLogger::Entry> logged;
  } cases[] = {
      {"allowed", Prompt::allow(), "Allowed", 1, {{LogLevel::info, "Notification authorization status: 0"}}},
      {"refused", Prompt::refuse(), "Disabled in system settings", 0,
       {{LogLevel::info, "Notification authorization status: 0"}}},
      {"failed",
       Prompt::fail(PlatformError("com.vantrel.Halvo.Notifications", 2,
                                  "No display is available for the notification permission prompt.")),
       "Couldn\u2019t open the notification permission prompt. Try again.", 0,
       {{LogLevel::info, "Notification authorization status: 0"},
        {LogLevel::error,
         "Notification permission request failed: com.vantrel.Halvo.Notifications 2: No display is available for the "
         "notification permission prompt."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    center = std::make_shared<FakeNotificationCenter>();
    remote = std::make_shared<test::FakeRemoteNotifications>();
    defaults = std::make_shared<test::MemoryUserDefaults>();
    log = std::make_shared<RecordingLogger>();
    makeCoordinator();
    center->promptAnswers.push_back(c.answer);

    run(push->requestAuthorization());

    EXPECT_EQ(center->promptsShown, 1);
    EXPECT_EQ(push->permission.get(), c.permission);
    EXPECT_EQ(remote->registrations, c.registrations);
    EXPECT_FALSE(push->showPermissionHelp.get());
    // Set before the prompt, whatever came of it.
    EXPECT_EQ(defaults->string(kExplained), "true");
    EXPECT_EQ(log->entries, c.logged);
  }
}

TEST_F(PushCoordinatorTest, TheFailedPromptTextHasATypographicApostrophe) {
  EXPECT_EQ(PushCoordinator::kPromptFailed,
            "Couldn\xE2\x80\x99t open the notification permission prompt. Try again.");
}

// Status 4 gives Allowed through requestAuthorization but the check-settings text through
// refreshPermission, so the text depends on which path read it.
TEST_F(PushCoordinatorTest, WithoutANotificationServiceARequestReadsAllowedButARefreshDoesNot) {
  makeCoordinator();
  center->settings.authorizationStatus = 4;
  run(push->requestAuthorization());
  EXPECT_EQ(push->permission.get(), "Allowed");
  run(push->refreshPermission());
  EXPECT_EQ(push->permission.get(), "Check system notification settings");
}

// While one prompt is open, further requests wait on it instead of showing another. All three stay
// unfinished until it is answered, then finish together with a single registration.
TEST_F(PushCoordinatorTest, ConcurrentRequestsShareOnePrompt) {
  makeCoordinator();
  auto first = test::start(executor, push->requestAuthorization());
  auto second = test::start(executor, push->requestAuthorization());
  executor.runUntilIdle();

  EXPECT_EQ(center->promptsShown, 1);
  EXPECT_EQ(center->openPrompts(), 1u);
  EXPECT_TRUE(push->authorizationInFlight());
  auto third = test::start(executor, push->requestAuthorization());
  executor.runUntilIdle();
  EXPECT_EQ(center->promptsShown, 1);
  EXPECT_FALSE(first.finished());
  EXPECT_FALSE(second.finished());
  EXPECT_FALSE(third.finished());

  center->answerPrompt(Prompt::allow());
  executor.runUntilIdle();

  EXPECT_TRUE(first.outcome().succeeded());
  EXPECT_TRUE(second.outcome().succeeded());
  EXPECT_TRUE(third.outcome().succeeded());
  EXPECT_FALSE(push->authorizationInFlight());
  EXPECT_EQ(push->permission.get(), "Allowed");
  EXPECT_EQ(remote->registrations, 1);

  // A later request is a request of its own.
  center->settings.authorizationStatus = 0;
  center->promptAnswers.push_back(Prompt::refuse());
  run(push->requestAuthorization());
  EXPECT_EQ(center->promptsShown, 2);
  EXPECT_EQ(push->permission.get(), "Disabled in system settings");
}

// Cancelling the only waiting caller finishes that caller but not the request. It stays in flight
// until the prompt is answered. Afterwards a new request prompts again instead of reusing the
// finished one.
TEST_F(PushCoordinatorTest, ACallerThatStopsWaitingLeavesNoFinishedRequestBehind) {
  makeCoordinator();
  auto first = test::start(executor, push->requestAuthorization());
  executor.runUntilIdle();
  first.cancel();
  executor.runUntilIdle();
  ASSERT_TRUE(first.finished());
  // The prompt is still open for the user, and the request still runs.
  EXPECT_TRUE(push->authorizationInFlight());

  center->answerPrompt(Prompt::allow());
  executor.runUntilIdle();
  EXPECT_FALSE(push->authorizationInFlight());
  EXPECT_EQ(push->permission.get(), "Allowed");

  center->settings.authorizationStatus = 0;
  center->promptAnswers.push_back(Prompt::refuse());
  run(push->requestAuthorization());
  EXPECT_EQ(center->promptsShown, 2);
}

// At launch, status 1 raises the help once and writes the explained flag. A new coordinator over
// the same defaults finds the flag and keeps the help hidden. passes stays 0 because the pass
// stops before asking when no one is signed in.
TEST_F(PushCoordinatorTest, ADeniedLaunchShowsTheHelpOnceAcrossRelaunches) {
  center->settings.authorizationStatus = 1;
  makeCoordinator();
  run(push->refreshAuthorization());
  EXPECT_TRUE(push->showPermissionHelp.get());
  EXPECT_EQ(defaults->string(kExplained), "true");
  EXPECT_EQ(push->permission.get(), "Disabled in system settings");
  EXPECT_EQ(passes, 0);  // signed out: the pass ends before asking

  // The next launch keeps its defaults but is a new coordinator.
  push.reset();
  makeCoordinator();
  run(push->refreshAuthorization());
  EXPECT_FALSE(push->showPermissionHelp.get());
  EXPECT_EQ(push->permission.get(), "Disabled in system settings");
  EXPECT_EQ(center->promptsShown, 0);
}

// The flag is already set, yet each explicit request while denied raises the help again, unlike
// the launch path. It never prompts.
TEST_F(PushCoordinatorTest, EveryPressOfEnableWhileDeniedShowsTheHelp) {
  center->settings.authorizationStatus = 1;
  defaults->setBoolean(kExplained, true);
  makeCoordinator();
  for (int press = 0; press < 3; ++press) {
    SCOPED_TRACE(press);
    push->showPermissionHelp = false;  // the user dismissed the alert
    run(push->requestAuthorization());
    EXPECT_TRUE(push->showPermissionHelp.get());
    EXPECT_EQ(push->permission.get(), "Disabled in system settings");
  }
  EXPECT_EQ(center->promptsShown, 0);
}

// The launch flow reads the settings once, then either requests (status 0, which prompts and is
// answered with allow) or refreshes. Both paths read the settings again, so every case reads
// twice. Only status 1 raises the help.
TEST_F(PushCoordinatorTest, TheLaunchFlowAsksWhileNothingIsDecidedAndRefreshesOtherwise) {
  const struct {
    int status;
    int prompts;
    int settingsReads;
    const char* permission;
    bool help;
  } cases[] = {
      // The launch read, then the request's own read.
      {0, 1, 2, "Allowed", false},
      // The launch read, then the refresh's read.
      {2, 0, 2, "Allowed", false},
      {4, 0, 2, "Check system notification settings", false},
      {1, 0, 2, "Disabled in system settings", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    center = std::make_shared<FakeNotificationCenter>();
    defaults = std::make_shared<test::MemoryUserDefaults>();
    makeCoordinator();
    // Set after makeCoordinator. Making the coordinator does not read the settings, so the counts
    // below cover the launch flow alone.
    center->settings.authorizationStatus = c.status;
    center->promptAnswers.push_back(Prompt::allow());
    run(push->refreshAuthorization());
    EXPECT_EQ(center->promptsShown, c.prompts);
    EXPECT_EQ(center->settingsReads, c.settingsReads);
    EXPECT_EQ(push->permission.get(), c.permission);
    EXPECT_EQ(push->showPermissionHelp.get(), c.help);
  }
}

// When denied and the centre does not ask again, openNotificationSettings opens the system page
// once, registers nothing and leaves the permission at its initial text.
TEST_F(PushCoordinatorTest, OpensTheDesktopsNotificationSettings) {
  makeCoordinator();
  center->settings.authorizationStatus = 1;
  run(push->openNotificationSettings());
  EXPECT_EQ(center->settingsOpened, 1);
  EXPECT_EQ(remote->registrations, 0);
  EXPECT_EQ(push->permission.get(), "Not requested");
}

// Refused in our own prompt, notifications can be allowed again from the help alert's "Open
// notification settings", which asks again: "Allow" shows at once in the permission text, the
// push registration and the presentation status; any other answer leaves everything as it was,
// without raising the help alert again.
TEST_F(PushCoordinatorTest, AllowingAgainFromTheSettingsTakesEffectAtOnce) {
  const struct {
    const char* name;
    Prompt answer;
    const char* permission;
    int registrations;
    const char* presentation;
  } cases[] = {
      {"Allow", Prompt::allow(), "Allowed", 1, "Banners enabled."},
      {"Don't Allow", Prompt::refuse(), "Disabled in system settings", 0, ""},
      {"the prompt cannot be shown",
       Prompt::fail(PlatformError("com.vantrel.Halvo.Notifications", 2, "No display.")),
       "Couldn\u2019t open the notification permission prompt. Try again.", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    push.reset();
    remote = std::make_shared<test::FakeRemoteNotifications>();
    center = std::make_shared<FakeNotificationCenter>();
    // With this set, openNotificationSettings prompts instead of opening the page, which
    // settingsOpened staying 0 confirms.
    center->asksAgainInSettings = true;
    center->settings.authorizationStatus = 1;
    makeCoordinator();
    // The user refused, and the settings' "Enable notifications" raised the help alert.
    run(push->requestAuthorization());
    ASSERT_EQ(push->permission.get(), "Disabled in system settings");
    push->showPermissionHelp = false;

    // Changed only after the refusal. Only the allowed case then reports a presentation status,
    // and the others expect it empty.
    center->settings.alertSetting = 2;
    center->promptAnswers.push_back(c.answer);
    run(push->openNotificationSettings());

    // One prompt in all, because the first request found status 1 and did not prompt.
    EXPECT_EQ(center->promptsShown, 1);
    EXPECT_EQ(center->settingsOpened, 0);
    EXPECT_EQ(push->permission.get(), c.permission);
    EXPECT_EQ(remote->registrations, c.registrations);
    EXPECT_EQ(push->presentationStatus.get(), c.presentation);
    EXPECT_FALSE(push->showPermissionHelp.get());
  }
}

// Without alert-authorisation or clear closures, the coordinator falls back to the centre's status
// and the platform's clearLauncherBadge. With isApplicationActive returning true, isShowingHalvo
// answers true.
TEST_F(PushCoordinatorTest, TheDefaultAlertAuthorisationAndClearingUseTheNotificationCentre) {
  makeApi();
  signIn();
  push = PushCoordinator::make(executor, api,
                               PushCoordinator::Platform{
                                   .notificationCenter = center,
                                   .remoteNotifications = remote,
                                   .userDefaults = defaults,
                                   .log = log,
                                   .isApplicationActive = [] { return true; },
                                   .clearLauncherBadge = [this] { ++clears; },
                               },
                               device);
  EXPECT_TRUE(push->isShowingHalvo());
  const struct {
    int status;
    bool sendsToken;
  } cases[] = {{2, true}, {3, true}, {0, false}, {1, false}, {4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    center->settings.authorizationStatus = c.status;
    wire->enqueue(test::Answer::json(200, R"({"ok":true})"));
    // A new token makes every pass send, so each status shows in a body.
    push->didRegisterForRemoteNotifications(token32());
    executor.runUntilIdle();
    ASSERT_FALSE(wire->requests().empty());
    // Every pass adds a request, so the last one belongs to this case.
    const nlohmann::json body = nlohmann::json::parse(*wire->requests().back().body);
    EXPECT_EQ(body["apnsToken"].is_string(), c.sendsToken);
  }

  // revoke removes every notification from the centre once and clears the badge through the
  // supplied closure.
  push->revoke();
  EXPECT_EQ(center->removeAllCalls, 1);
  // The launcher badge of the account that signed out goes with its notifications.
  EXPECT_EQ(clears, 1);
}

}  // namespace
}  // namespace halvo
