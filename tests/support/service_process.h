#pragma once

// The notification service program of this build, run as a child process and driven through its
// JSON lines on standard input and output, as the application's push layer drives it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::test {

class ServiceProcess {
 public:
  // Starts the program with this process's environment, plus `environment` ("NAME=VALUE", each
  // replacing a variable of the same name). Throws std::runtime_error when it cannot start.
  explicit ServiceProcess(const std::vector<std::string>& environment = {});
  // The same with the standard streams in `closed` (0, 1 or 2) left closed in the program, as a
  // careless parent might start it; nothing is then read from or written to them here.
  ServiceProcess(const std::vector<std::string>& environment, const std::vector<int>& closed);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Writes `line` and a line feed to the program's standard input.
  void send(std::string_view line);
  void closeInput();

  // The next line of standard output without its line feed, or none when the output ends or
  // `limit` passes first.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);

  // The exit status, or -1 when the program did not exit normally within `limit`. Once it has
  // exited, the rest of its standard output and its standard error are read to their end.
  int wait(std::chrono::milliseconds limit);

  // What the program wrote after the lines read so far, and to standard error; complete once
  // `wait` has seen it exit.
  const std::string& remainingOutput() const { return output_; }
  const std::string& standardError() const { return error_; }

  // The running program's process id; -1 once it has been waited for.
  pid_t pid() const { return pid_; }

 private:
  void drain(int descriptor, std::string& into);

  pid_t pid_ = -1;
  int inputPipe_ = -1;
  int outputPipe_ = -1;
  int errorPipe_ = -1;
  std::string output_;
  std::string error_;
};

}  // namespace halvo::test
