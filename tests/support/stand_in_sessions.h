#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stand_in_web_app.h"

namespace halvo::test {

// The session side of the stand-in web application (stand_in_handlers/native_sessions.py): the
// web session, its renewal in the page, the native device sessions it links, renews and revokes,
// and the sign-out page. The events come back in the order their requests reached the server.
class StandInSessions {
 public:
  explicit StandInSessions(StandInWebApp& app) : app_(app) {}

  // Every event, each {"event": "link" | "refresh" | "revoke" | "signOut" | "webRenewal", ...}.
  std::vector<nlohmann::json> events();
  std::vector<nlohmann::json> eventsNamed(std::string_view name);
  // The event names alone, in order.
  std::vector<std::string> eventNames();

  // Every live web session lapses; the page can renew it through the app-session refresh.
  void lapseWebSessions();

  // The installations linked so far, each {"id", "identity", "deviceId", "revoked"}.
  std::vector<nlohmann::json> installations();

 private:
  nlohmann::json command(std::string_view action);

  StandInWebApp& app_;
};

}  // namespace halvo::test
