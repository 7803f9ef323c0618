#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "support/stand_in_server.h"

namespace halvo::test {

// The stand-in web application (stand_in_handlers/web_app.py) on its own loopback stand-in:
// https://127.0.0.1:PORT plays the web application's origin and https://localhost:PORT a foreign
// one. Needs the test session's TLS folder, like StandInServer.
class StandInWebApp {
 public:
  // `config` goes to the application as it is ("identity", "preferences").
  explicit StandInWebApp(nlohmann::json config = nlohmann::json::object());

  // A page of the web application's origin, and of the foreign one.
  Url url(std::string_view pathAndQuery = "/") const;
  Url foreignUrl(std::string_view pathAndQuery = "/") const;

  // The recorder: the calls of recorded page globals (and the foreign frame's attempts), in the
  // order they reached the server, each {"name","args","page"}.
  std::vector<nlohmann::json> calls();
  std::vector<nlohmann::json> callsNamed(std::string_view name);
  void clearCalls();

  // A command of the web application's handler ({"action", ...}) and its answer; throws
  // std::runtime_error when the answer is not "ok".
  nlohmann::json command(const nlohmann::json& command);

  // With "pageCommands" in the config: queues `script` for the next page that asks for one
  // (stand_in_handlers/page_commands.py); its id, which the page records as the call
  // "stand-in.ran" before it runs the script.
  int runInPage(std::string_view script);

  StandInServer server;
};

}  // namespace halvo::test
