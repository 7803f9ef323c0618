#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_runtime.h"
#include "calls/calls_fakes.h"
#include "native/native_api_fixture.h"
#include "platform/top_level_window.h"
#include "support/fake_activity_sources.h"
#include "support/fake_cookie_change_source.h"
#include "support/fake_notification_center.h"
#include "support/fake_remote_notifications.h"
#include "support/fake_web_view.h"
#include "support/memory_user_defaults.h"
#include "support/recording_logger.h"

namespace halvo::test {

// A main window whose state a test sets by hand.
class FakeMainWindow final : public TopLevelWindow {
 public:
  bool isVisible() const override { return visible; }
  bool isActive() const override { return active; }
  bool isIconified() const override { return iconified; }
  void hide() override { visible = false; }

  bool visible = true;
  bool active = true;
  bool iconified = false;
};

// A desktop that makes panels and counts them.
class CountingPanelHost final : public IncomingCallPanelHost {
 public:
  struct Panel final : IncomingCallPanelWindow {
    explicit Panel(int& open) : open(open) { ++open; }
    ~Panel() override { --open; }
    void moveTo(PanelPoint) override {}
    void orderFront() override {}
    void requestAttention() override {}
    void cancelAttention() override {}
    void showPicture(const Picture&) override {}
    int& open;
  };

  std::unique_ptr<IncomingCallPanelWindow> makePanel(const HalvoIncomingCallCard&, Actions) override {
    return std::make_unique<Panel>(open);
  }
  std::vector<PanelScreen> screens() const override { return {{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}}}; }
  std::optional<std::size_t> mainScreen() const override { return 0; }
  std::optional<PanelPoint> pointer() const override { return std::nullopt; }
  bool applicationIsActive() const override { return true; }

  int open = 0;
};

// The whole runtime on the manual executor with every platform part faked: the native session
// owner of NativeApiFixture (requests on `wire`, renewals on `renewalWire`), a fake notification
// centre and push layer, activity sources for the monitor and for sleep and wake, a panel host,
// a main web view at a page of the current origin (attached to the session link, so the call
// poller and the presence publisher run their scripts in `page()`), and a main window.
class AppRuntimeFixture : public NativeApiFixture {
 protected:
  static constexpr const char* kPageUrl = "https://app.halvo.example/channels/general";

  ~AppRuntimeFixture() override {
    if (view) view->page->abandonPending();
    runtime.reset();
    executor.runUntilIdle();
  }

  std::shared_ptr<AppRuntime> makeRuntime() {
    AppRuntime::Platform platform;
    platform.native = NativeAPI::Collaborators{
        .keychain = keychain,
        .bundleIdentifier = std::string(kBundleId),
        .previewContext = {std::string(kBundleId), std::string(kAccessGroup)},
        .transportFactory = nullptr,
    };
    platform.nativeTestTransport = wire;
    platform.renewalClient = client;
    platform.push = PushCoordinator::Platform{
        .notificationCenter = center,
        .remoteNotifications = remote,
        .userDefaults = defaults,
        .log = log,
        .isApplicationActive = [this]() { return applicationActive; },
    };
    platform.device = PushCoordinator::Device{"3f2504e0-4f89-41d3-9a0c-0305e82c3301", kBundleId, "macos",
                                              "development"};
    platform.link = SessionLink::Configuration{std::string(kBundleId), std::nullopt};
    platform.panelHost = panels;
    platform.calls = HalvoIncomingCalls::Collaborators{std::make_shared<RecordingActivity>(), pictures};
    platform.activitySources = activitySources;
    platform.powerEvents = powerEvents;
    platform.environment = variables;
    platform.presentMainWindow = [this]() { ++presented; };
    runtime = AppRuntime::make(executor, std::move(platform));
    api = runtime->api;
    return runtime;
  }

  // The main web view: shown in the attached main window, at `url`, and the session link's view.
  void attachViews(const std::string& url = kPageUrl) {
    view = std::make_shared<FakeSessionWebView>(url);
    runtime->link->attach(view);
    mainView = std::make_shared<FakeWebView>(url);
    runtime->web->webView = mainView;
    runtime->mainWindow->attach(window);
  }

  void signIn() {
    api->install(plainSession(kUser), false);
    api->observe(kUser);
  }

  void setBridge(std::optional<std::string> value) {
    if (value) {
      variables->set("HALVO_NATIVE_BRIDGE", *value);
    } else {
      variables->unset("HALVO_NATIVE_BRIDGE");
    }
  }

  // A call as the page lists it, ringing for a second already.
  nlohmann::json aCall(const std::string& room = "room-1") const {
    const double startedAt = now() - 1'000;
    return nlohmann::json{{"roomId", room},
                          {"channelId", "channel-" + room},
                          {"callerName", "Ada Byron"},
                          {"startedAt", startedAt},
                          {"expiresAt", startedAt + 60'000},
                          {"callerAvatarPath", "/api/halvo/members/member-1/avatar?v=3"}};
  }

  // The page's answer to the bootstrap script: `calls` ringing for the signed-in user.
  static FakeSessionPage::Outcome ringing(nlohmann::json calls) {
    return FakeSessionPage::Outcome::value(nlohmann::json{{"account", kUser.toJson()}, {"calls", std::move(calls)}});
  }

  // Makes `call` the poller's current call through the page's bootstrap answer.
  HalvoIncomingCall ring(const nlohmann::json& call) {
    view->page->scripted.push_back(ringing(nlohmann::json::array({call})));
    runtime->incomingCalls->poll();
    executor.runUntilIdle();
    EXPECT_TRUE(runtime->incomingCalls->current().has_value());
    return runtime->incomingCalls->current().value_or(HalvoIncomingCall{});
  }

  // The open-target scripts the main web view ran.
  const std::vector<std::string>& scripts() const { return mainView->evaluated; }

  inline static const HalvoIdentity kUser{"user-1", "workspace-1"};

  std::shared_ptr<MapEnvironment> variables = std::make_shared<MapEnvironment>();
  std::shared_ptr<FakeNotificationCenter> center = std::make_shared<FakeNotificationCenter>();
  std::shared_ptr<FakeRemoteNotifications> remote = std::make_shared<FakeRemoteNotifications>();
  std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<CountingPanelHost> panels = std::make_shared<CountingPanelHost>();
  std::shared_ptr<FakePictureDecoder> pictures = std::make_shared<FakePictureDecoder>();
  std::shared_ptr<FakeActivitySources> activitySources = std::make_shared<FakeActivitySources>(executor.clock());
  std::shared_ptr<FakeActivitySources> powerEvents = std::make_shared<FakeActivitySources>(executor.clock());
  std::shared_ptr<FakeMainWindow> window = std::make_shared<FakeMainWindow>();
  std::shared_ptr<FakeSessionWebView> view;
  std::shared_ptr<FakeWebView> mainView;
  std::shared_ptr<AppRuntime> runtime;
  int presented = 0;
  // What the focus source says of the application.
  bool applicationActive = false;
};

}  // namespace halvo::test
