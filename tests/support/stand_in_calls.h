#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stand_in_web_app.h"

namespace halvo::test {

// The incoming calls of the stand-in web application (stand_in_handlers/incoming_calls.py): what
// its bootstrap lists, the members' pictures, and the requests both endpoints received.
class StandInCalls {
 public:
  struct Request {
    // With the query.
    std::string path;
    // None when the request had no "X-Halvo-Identity".
    std::optional<std::string> identityHeader;
    bool sessionCookie = false;
    int status = 0;
  };

  explicit StandInCalls(StandInWebApp& app) : app_(app) {}

  // What the bootstrap lists from now on, each item as the page reads it.
  void ring(nlohmann::json calls, nlohmann::json channels, nlohmann::json members);
  // Member `member`'s picture from now on.
  void setAvatar(std::string_view member, std::string_view contentType, std::string_view bytes);
  // The bootstrap and picture requests so far, oldest first.
  std::vector<Request> requests();

 private:
  nlohmann::json command(nlohmann::json command);

  StandInWebApp& app_;
};

// The presence reports the stand-in web application received (stand_in_handlers/presence.py).
struct StandInPresenceReport {
  // The request's body as JSON; null when it was not JSON.
  nlohmann::json body;
  std::optional<std::string> identityHeader;
  bool sessionCookie = false;
};

std::vector<StandInPresenceReport> presenceReports(StandInWebApp& app);

}  // namespace halvo::test
