#pragma once

// A test helper program (a Python script run with Debian's /usr/bin/python3) driven through one
// socket that serves as its standard input and output: it announces itself with one line that
// starts with "ready", then answers each JSON command line with one JSON line holding "ok" and,
// when a command fails, "error".

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/deadlines.h"

namespace halvo::test {

class HelperProcess {
 public:
  // Starts `script` (a path under the source tree's tests/support/) with `arguments` and waits
  // for its "ready" line; `name` introduces the helper in error messages. Throws
  // std::runtime_error when it cannot start or does not get ready.
  HelperProcess(std::string name, const std::string& script, const std::vector<std::string>& arguments);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // What followed "ready " on the helper's first line.
  const std::string& readyText() const { return ready_; }

  // Answers come at once; this only stops a test whose helper hangs or died silently, and leaves
  // room for a loaded machine.
  static constexpr std::chrono::milliseconds kAnswerTimeout = kHangLimit;

  // Sends one command and returns the helper's answer; throws std::runtime_error when the helper
  // refuses it or does not answer within `answerTimeout` (a command that waits for something on
  // the helper's side gives it more), so a test learns of its own mistake at once.
  nlohmann::json command(const nlohmann::json& command, std::chrono::milliseconds answerTimeout = kAnswerTimeout);

 private:
  std::string readLine(std::chrono::milliseconds timeout);
  void writeLine(const std::string& line);
  std::string failure(const std::string& what) const;

  std::string name_;
  pid_t pid_ = -1;
  int control_ = -1;  // our end of the helper's standard input and output
  std::string pending_;  // bytes read past the last full line
  std::string ready_;
  std::mutex mutex_;
};

}  // namespace halvo::test
