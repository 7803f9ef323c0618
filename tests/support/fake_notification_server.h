#pragma once

// A fake freedesktop notification service (tests/support/fake_notification_server.py) on the test
// session's bus, run as a child process of the test: it owns org.freedesktop.Notifications,
// records every Notify and CloseNotification, and emits the service's signals on command.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/helper_process.h"

namespace halvo::test {

class FakeNotificationServer {
 public:
  // Starts the server and returns once it owns the name. `capabilities` are what
  // GetCapabilities answers.
  explicit FakeNotificationServer(std::vector<std::string> capabilities = {"actions", "body", "body-markup"});
  // Returns once the service's name is free again.
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  // The unique bus name of the connection that owns the service's name.
  const std::string& uniqueName() const { return helper_.readyText(); }

  // Every Notify and CloseNotification so far, in order (see the script for their fields).
  std::vector<nlohmann::json> records();
  std::vector<nlohmann::json> notifyRecords();

  // As the owner: ActivationToken(id, token) when a token is given, then ActionInvoked(id, action).
  void invoke(std::uint32_t id, const std::string& action = "default",
              const std::optional<std::string>& activationToken = std::nullopt);
  // As the owner: NotificationClosed(id, reason).
  void close(std::uint32_t id, std::uint32_t reason = 2);

  // Calls of `method` ("GetCapabilities" or "Notify") are taken but not answered until `release`
  // answers them in order; a held Notify is recorded and given its id at once. `held` counts the
  // calls that wait.
  void hold(const std::string& method);
  std::size_t held(const std::string& method);
  void release(const std::string& method);

 private:
  HelperProcess helper_;
};

}  // namespace halvo::test
