#include "support/stand_in_calls.h"

#include <utility>

namespace halvo::test {
namespace {

nlohmann::json handlerCommand(StandInWebApp& app, nlohmann::json command) {
  // Every action targets the handler at path "/".
  return app.server.command({{"cmd", "handlerCommand"}, {"path", "/"}, {"command", std::move(command)}});
}

// Any value that is not a string, such as null, becomes none.
std::optional<std::string> optionalText(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

nlohmann::json StandInCalls::command(nlohmann::json command) { return handlerCommand(app_, std::move(command)); }

void StandInCalls::ring(nlohmann::json calls, nlohmann::json channels, nlohmann::json members) {
  command({{"action", "ring"}, {"calls", std::move(calls)}, {"channels", std::move(channels)}, {"members", std::move(members)}});
}

void StandInCalls::setAvatar(std::string_view member, std::string_view contentType, std::string_view bytes) {
  // The picture bytes travel as base64, since JSON text carries only Unicode.
  command({{"action", "avatar"}, {"member", member}, {"contentType", contentType}, {"bodyBase64", encodeBase64(bytes)}});
}

std::vector<StandInCalls::Request> StandInCalls::requests() {
  std::vector<Request> all;
  // Kept in a local: a range-for over a member of a temporary would read it after its end.
  const nlohmann::json answer = command({{"action", "callRequests"}});
  // json::at throws out_of_range when an item lacks a field, so an answer of another shape fails
  // the test at once.
  for (const auto& item : answer.at("requests")) {
    all.push_back(Request{item.at("path").get<std::string>(), optionalText(item.at("identityHeader")),
                          item.at("cookie").get<bool>(), item.at("status").get<int>()});
  }
  return all;
}

std::vector<StandInPresenceReport> presenceReports(StandInWebApp& app) {
  std::vector<StandInPresenceReport> all;
  const nlohmann::json answer = handlerCommand(app, {{"action", "presenceReports"}});
  for (const auto& item : answer.at("reports")) {
    // The body is kept as JSON, not as text.
    all.push_back(StandInPresenceReport{item.at("body"), optionalText(item.at("identityHeader")),
                                        item.at("cookie").get<bool>()});
  }
  return all;
}

}  // namespace halvo::test
