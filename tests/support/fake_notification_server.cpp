/*
 * Drives the fake notification server through `HelperProcess` commands. Each method sends one JSON
 * object with a "cmd" field and reads what the helper answers. Construction starts the helper with
 * its capability list, and destruction asks it to quit.
 */
#include "support/fake_notification_server.h"

namespace halvo::test {

namespace {

std::vector<std::string> argumentsFor(const std::vector<std::string>& capabilities) {
  std::string list;
  // Joins with commas, so {"actions", "body"} becomes "actions,body"; an empty list passes an
  // empty string.
  for (const auto& capability : capabilities) list += (list.empty() ? "" : ",") + capability;
  return {"--capabilities", list};
}

}  // namespace

FakeNotificationServer::FakeNotificationServer(std::vector<std::string> capabilities)
    : helper_("fake notification server", "fake_notification_server.py", argumentsFor(capabilities)) {}

FakeNotificationServer::~FakeNotificationServer() {
  // A destructor must not throw, so a failing quit command is swallowed.
  try {
    helper_.command({{"cmd", "quit"}});
  } catch (const std::exception&) {
    // A server that died already holds no name.
  }
}

std::vector<nlohmann::json> FakeNotificationServer::records() {
  const nlohmann::json answer = helper_.command({{"cmd", "records"}});
  return answer.at("records").get<std::vector<nlohmann::json>>();
}

std::vector<nlohmann::json> FakeNotificationServer::notifyRecords() {
  std::vector<nlohmann::json> notifies;
  for (auto& record : records()) {
    // Records without a "method" field read as "" and are left out.
    if (record.value("method", "") == "Notify") notifies.push_back(std::move(record));
  }
  return notifies;
}

void FakeNotificationServer::invoke(std::uint32_t id, const std::string& action,
                                    const std::optional<std::string>& activationToken) {
  nlohmann::json command{{"cmd", "invoke"}, {"id", id}, {"action", action}};
  // The "token" key is sent only when a token is given.
  if (activationToken) command["token"] = *activationToken;
  helper_.command(command);
}

void FakeNotificationServer::close(std::uint32_t id, std::uint32_t reason) {
  helper_.command({{"cmd", "close"}, {"id", id}, {"reason", reason}});
}

void FakeNotificationServer::hold(const std::string& method) { helper_.command({{"cmd", "hold"}, {"method", method}}); }

std::size_t FakeNotificationServer::held(const std::string& method) {
  // `at` throws when the answer has no "count" field.
  return helper_.command({{"cmd", "held"}, {"method", method}}).at("count").get<std::size_t>();
}

void FakeNotificationServer::release(const std::string& method) {
  helper_.command({{"cmd", "release"}, {"method", method}});
}

}  // namespace halvo::test
