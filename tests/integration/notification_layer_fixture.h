#pragma once

// The notification layer hosted by the test process on the test session's bus, talking to the
// fake notification service (tests/support/fake_notification_server.py), which owns the service's
// name before the layer makes its first call.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/gdbus_notification_center.h"
#include "platform/linux/glib_executor.h"
#include "platform/linux/glib_ptr.h"
#include "support/fake_notification_server.h"
#include "support/memory_user_defaults.h"
#include "support/run_on_loop.h"

namespace halvo::test {

// Records what the layer hands its delegate and answers `options` to every question.
class RecordingCenterDelegate final : public NotificationCenterDelegate {
 public:
  Task<PresentationOptions> willPresent(Notification notification) override {
    asked.push_back(std::move(notification));
    co_return options;
  }
  Task<void> didReceive(NotificationResponse response) override {
    responses.push_back(std::move(response));
    co_return;
  }

  PresentationOptions options = presentation::banner | presentation::sound;
  std::vector<Notification> asked;
  std::vector<NotificationResponse> responses;
};

class NotificationLayerFixture : public ::testing::Test {
 protected:
  NotificationLayerFixture() {
    defaults->setString(kNotificationConsentKey, kNotificationConsentGranted);
    GError* failure = nullptr;
    connection = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure));
    const GErrorPtr error(failure);
    EXPECT_TRUE(connection) << (error ? error->message : "no session bus");
    center = GDBusNotificationCenter::make(executor, connection.get(),
                                           {"com.vantrel.Halvo", "Vantrel Halvo"}, defaults, nullptr);
    center->setDelegate(delegate);
  }

  ~NotificationLayerFixture() override {
    center.reset();
    drain(executor.context());
  }

  static NotificationRequest aRequest(std::string identifier, std::string title, std::string body,
                                      NotificationOrigin origin = NotificationOrigin::local) {
    NotificationRequest request;
    request.identifier = std::move(identifier);
    request.content.title = std::move(title);
    request.content.body = std::move(body);
    request.origin = origin;
    return request;
  }

  // Posts and waits for the layer to finish; the error it threw, if any.
  std::exception_ptr post(NotificationRequest request) {
    return runOnLoop(executor, center->add(std::move(request)), kHangLimit).error;
  }

  NotificationSettings settings() {
    auto outcome = runOnLoop(executor, center->notificationSettings(), kHangLimit);
    return outcome.get();
  }

  // Iterates the loop until `done` holds; fails the test after a generous deadline that only
  // stops a hung test. The loop also wakes every few milliseconds, for conditions that other
  // processes change without a message to this one (a file they write).
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kHangLimit) {
    GSource* tick = g_timeout_source_new(5);
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, executor.context());
    const bool held = iterateUntil(executor.context(), done, limit);
    g_source_destroy(tick);
    g_source_unref(tick);
    EXPECT_TRUE(held) << "not within " << limit.count() << " ms";
    return held;
  }

  GlibExecutor executor;
  std::optional<FakeNotificationServer> server{std::in_place};
  GObjectPtr<GDBusConnection> connection;
  std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
  std::shared_ptr<RecordingCenterDelegate> delegate = std::make_shared<RecordingCenterDelegate>();
  std::shared_ptr<GDBusNotificationCenter> center;
};

}  // namespace halvo::test
