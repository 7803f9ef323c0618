#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "base/task.h"
#include "platform/child_process.h"

namespace halvo {

// Runs the notification service program for a remote notification that asks for mutable content,
// as the platform's extension host would: one process per notification, spoken to in JSON lines.
// The request goes to the service's standard input, which stays open so that the host can tell
// the service when its time runs out, and is closed once the service has answered (the service
// then exits). Each notification is shown in the end: with the content the service delivered, or
// with its original content when the service cannot start, ends without answering, or has not
// answered by the time it is killed.
class NotificationServiceHost {
 public:
  struct Timings {
    // After this, the service is told `timeWillExpire` and its input is closed.
    Duration timeWillExpire = std::chrono::seconds(30);
    // This long after that, a service that has not answered is killed.
    Duration killAfter = std::chrono::seconds(5);
  };

  // The service writes lines of a few kilobytes; anything longer than this is not one of them,
  // and the service that writes it is treated as failed instead of being buffered without end.
  static constexpr std::size_t kMaxLineBytes = 1024 * 1024;

  // `executor` runs the host's timers; it must outlive every rewrite.
  NotificationServiceHost(Executor& executor, std::shared_ptr<ChildProcessLauncher> launcher,
                          std::filesystem::path program, Timings timings);

  // Where the service program sits inside the application's bundle.
  static std::filesystem::path programIn(const std::filesystem::path& applicationBundle);

  // The content to show for `content` (an object with "title", "subtitle", "body", "userInfo" and
  // "attachments"): what the service delivered, or `content` itself. Never throws but `Cancelled`.
  Task<nlohmann::json> rewrite(nlohmann::json content) const;

 private:
  struct Setup {
    Executor* executor;
    std::shared_ptr<ChildProcessLauncher> launcher;
    std::filesystem::path program;
    Timings timings;
  };

  static Task<nlohmann::json> run(Setup setup, nlohmann::json original);

  Setup setup_;
};

}  // namespace halvo
