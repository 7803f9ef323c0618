#include "support/stand_in_web_app.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace halvo::test {

StandInWebApp::StandInWebApp(nlohmann::json config) { server.handler("/", "webApp", std::move(config)); }

Url StandInWebApp::url(std::string_view pathAndQuery) const {
  // The parse result is dereferenced directly, so the origin joined with `pathAndQuery` must form
  // a URL that parses.
  return *Url::parse(server.origin() + std::string(pathAndQuery));
}

Url StandInWebApp::foreignUrl(std::string_view pathAndQuery) const {
  return *Url::parse(server.localhostOrigin() + std::string(pathAndQuery));
}

std::vector<nlohmann::json> StandInWebApp::calls() {
  // This bypasses command(), so a refused answer is not thrown here; it surfaces when at() finds
  // no "calls" key.
  const nlohmann::json answer =
      server.command({{"cmd", "handlerCommand"}, {"path", "/"}, {"command", {{"action", "calls"}}}});
  return answer.at("calls").get<std::vector<nlohmann::json>>();
}

std::vector<nlohmann::json> StandInWebApp::callsNamed(std::string_view name) {
  std::vector<nlohmann::json> named;
  for (auto& call : calls()) {
    if (call.value("name", "") == name) named.push_back(std::move(call));
  }
  return named;
}

void StandInWebApp::clearCalls() {
  server.command({{"cmd", "handlerCommand"}, {"path", "/"}, {"command", {{"action", "clear"}}}});
}

nlohmann::json StandInWebApp::command(const nlohmann::json& command) {
  nlohmann::json answer = server.command({{"cmd", "handlerCommand"}, {"path", "/"}, {"command", command}});
  // A missing "ok" counts as a refusal. The message carries both the command and the whole answer,
  // so a failing test's log shows why.
  if (!answer.value("ok", false)) throw std::runtime_error("the stand-in refused " + command.dump() + ": " + answer.dump());
  return answer;
}

int StandInWebApp::runInPage(std::string_view script) {
  return command({{"action", "runInPage"}, {"script", std::string(script)}}).at("id").get<int>();
}

}  // namespace halvo::test
