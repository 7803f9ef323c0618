#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/suspend.h"
#include "platform/child_process.h"
#include "platform/platform_error.h"

namespace halvo::test {

// A child process played by the test: it keeps what it is sent, and its standard output is what
// the test emits. A read waits until the test emits or ends the output, or kills the child.
class FakeChildProcess final : public ChildProcess {
 public:
  void write(std::string bytes) override;
  void closeInput() override;
  Task<std::optional<std::string>> read() override;
  void kill() override;

  // The child writes `bytes` to its standard output.
  void emit(std::string bytes);
  // The child's standard output ends (it exited).
  void end();

  // Everything written to its standard input, in order.
  const std::string& input() const { return input_; }
  // The lines of its standard input so far, without their line feeds.
  std::vector<std::string> inputLines() const;
  // The "id" of the request on the first line of its input, or "".
  std::string requestId() const;
  bool inputClosed() const { return inputClosed_; }
  bool killed() const { return killed_; }

  // Runs when a line arrives on its standard input, as a program that answers would.
  std::function<void(FakeChildProcess&, const std::string& line)> onLine;

 private:
  std::string input_;
  std::string partial_;
  bool inputClosed_ = false;
  bool killed_ = false;
  bool ended_ = false;
  std::deque<std::string> output_;
  std::optional<Resumer<std::optional<std::string>>> reader_;
};

class FakeProcessLauncher final : public ChildProcessLauncher {
 public:
  std::shared_ptr<ChildProcess> launch(const std::filesystem::path& program) override;

  // Thrown by the next launches when set.
  std::optional<PlatformError> failure;
  // Gives each new child its behaviour before the host speaks to it.
  std::function<void(FakeChildProcess&)> prepare;

  std::vector<std::filesystem::path> programs;
  std::vector<std::shared_ptr<FakeChildProcess>> children;
};

}  // namespace halvo::test
