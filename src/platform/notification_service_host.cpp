/*
 * Runs the notification service program once per notification and returns the content it delivers,
 * or the original content. `run` launches the child, writes one request line tagged with a fresh
 * random id, then arms two timers: one sends `timeWillExpire` and closes input, the other kills
 * the child later. It reads output in chunks, splits them into lines, and takes the first
 * `deliver` line whose id matches. A scope guard always cancels the expiry timer, and when no
 * answer came it kills the child at once.
 */
#include "platform/notification_service_host.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/scope_guard.h"
#include "base/uuid.h"

namespace halvo {

namespace {

constexpr std::string_view kTimeWillExpireLine = "{\"type\":\"timeWillExpire\"}\n";

std::string requestLine(const std::string& id, const nlohmann::json& content) {
  const nlohmann::json message{{"type", "request"}, {"id", id}, {"content", content}};
  // The `replace` handler writes invalid UTF-8 as U+FFFD instead of throwing, so a bad string
  // never fails the rewrite.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The content of the service's answer to request `id`, or none for any other line.
std::optional<nlohmann::json> deliveredContent(std::string_view line, const std::string& id) {
  // Checked before parsing, so an oversized line is never parsed.
  if (line.size() > NotificationServiceHost::kMaxLineBytes) return std::nullopt;
  std::optional<nlohmann::json> parsed = parseJsonObject(line);
  if (!parsed) return std::nullopt;
  nlohmann::json& message = *parsed;
  const auto type = message.find("type");
  const auto answered = message.find("id");
  const auto content = message.find("content");
  if (type == message.end() || *type != "deliver") return std::nullopt;
  // A line answering any other id is ignored, not taken as an answer.
  if (answered == message.end() || *answered != id) return std::nullopt;
  if (content == message.end() || !content->is_object()) return std::nullopt;
  return std::move(*content);
}

}  // namespace

NotificationServiceHost::NotificationServiceHost(Executor& executor, std::shared_ptr<ChildProcessLauncher> launcher,
                                                 std::filesystem::path program, Timings timings)
    : setup_{&executor, std::move(launcher), std::move(program), timings} {}

std::filesystem::path NotificationServiceHost::programIn(const std::filesystem::path& applicationBundle) {
  return applicationBundle / "PlugIns" / "HalvoNotificationService" / "bin" / "HalvoNotificationService";
}

Task<nlohmann::json> NotificationServiceHost::rewrite(nlohmann::json content) const {
  return run(setup_, std::move(content));
}

// The coroutine keeps its own `Setup` by value, so it does not depend on the host object while it
// runs.
Task<nlohmann::json> NotificationServiceHost::run(Setup setup, nlohmann::json original) {
  std::shared_ptr<ChildProcess> process;
  try {
    process = setup.launcher->launch(setup.program);
  } catch (...) {
    co_return original;
  }
  const std::string id = Uuid::random().lowerString();
  process->write(requestLine(id, original));

  Executor& executor = *setup.executor;
  const std::weak_ptr<ChildProcess> weak = process;
  const TimerId expiry = executor.postAfter(setup.timings.timeWillExpire, [weak]() {
    if (const auto child = weak.lock()) {
      child->write(std::string(kTimeWillExpireLine));
      child->closeInput();
    }
  });
  // The kill holds the process: a service that answered but lingers is still ended on time.
  const TimerId kill = executor.postAfter(setup.timings.timeWillExpire + setup.timings.killAfter,
                                          [process]() { process->kill(); });
  bool answered = false;
  // The guard runs on every exit, cancellation included. After an answer the kill timer is left
  // armed, so a lingering child still ends on time.
  ScopeGuard settle([&]() {
    executor.cancelTimer(expiry);
    if (!answered) {
      executor.cancelTimer(kill);
      process->kill();
    }
  });

  std::string pending;
  for (;;) {
    auto reading = process->read();
    const std::optional<std::string> chunk = co_await std::move(reading);
    if (!chunk) break;
    pending += *chunk;
    std::size_t start = 0;
    // `start` marks what has been consumed. For "a\nb\nc", "a" and "b" are examined and "c" stays
    // pending.
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      std::optional<nlohmann::json> content =
          deliveredContent(std::string_view(pending).substr(start, end - start), id);
      start = end + 1;
      if (content) {
        answered = true;
        process->closeInput();
        co_return std::move(*content);
      }
    }
    pending.erase(0, start);
    // A partial line already over the limit counts as a failed service.
    if (pending.size() > kMaxLineBytes) break;
  }
  co_return original;
}

}  // namespace halvo
