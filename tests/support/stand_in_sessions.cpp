#include "support/stand_in_sessions.h"

#include <string>
#include <utility>

namespace halvo::test {

// This sends the action straight to the server instead of going through StandInWebApp::command. An
// answer without "ok" is therefore returned, not thrown, and only the later at() on a missing key
// fails.
nlohmann::json StandInSessions::command(std::string_view action) {
  return app_.server.command(
      {{"cmd", "handlerCommand"}, {"path", "/"}, {"command", {{"action", std::string(action)}}}});
}

std::vector<nlohmann::json> StandInSessions::events() {
  return command("sessionEvents").at("events").get<std::vector<nlohmann::json>>();
}

std::vector<nlohmann::json> StandInSessions::eventsNamed(std::string_view name) {
  std::vector<nlohmann::json> named;
  for (auto& event : events()) {
    // An event with no "event" field compares as the empty string.
    if (event.value("event", "") == name) named.push_back(std::move(event));
  }
  return named;
}

std::vector<std::string> StandInSessions::eventNames() {
  std::vector<std::string> names;
  for (const auto& event : events()) names.push_back(event.value("event", ""));
  return names;
}

void StandInSessions::lapseWebSessions() { command("lapseWebSessions"); }

std::vector<nlohmann::json> StandInSessions::installations() {
  return command("installations").at("installations").get<std::vector<nlohmann::json>>();
}

}  // namespace halvo::test
