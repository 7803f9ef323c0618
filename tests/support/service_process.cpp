/*
 * Starts the service program with posix_spawn on three close-on-exec pipes and an environment
 * merged from this process and the caller, and keeps the parent's ends: input for send, output and
 * error for readLine and wait. readLine buffers output_ and splits it at line feeds. wait keeps
 * reading both pipes while it polls a pidfd, then reaps the child and reads both pipes to their
 * end. The destructor closes input, kills and reaps a child still running, and closes the
 * remaining pipes.
 */
#include "support/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "support/process_exit.h"

extern char** environ;

namespace halvo::test {

namespace {

using Steady = std::chrono::steady_clock;

// The directory comes from the HALVO_SERVICE_BUNDLE_DIR macro at build time.
constexpr const char* kProgram = HALVO_SERVICE_BUNDLE_DIR "/bin/HalvoNotificationService";

std::runtime_error systemError(const char* what, int error) {
  return std::runtime_error(std::string(what) + ": " + std::strerror(error));
}

}  // namespace

ServiceProcess::ServiceProcess(const std::vector<std::string>& environment) : ServiceProcess(environment, {}) {}

ServiceProcess::ServiceProcess(const std::vector<std::string>& environment, const std::vector<int>& closed) {
  // A program that died early must fail the test through its exit status, not end the test
  // process with a signal on the next write.
  ::signal(SIGPIPE, SIG_IGN);
  std::array<int, 2> input{};
  std::array<int, 2> output{};
  std::array<int, 2> error{};
  // O_CLOEXEC keeps the parent's pipe ends out of the program; dup2 in the file actions clears the
  // flag only on the copies at 0, 1 and 2.
  if (::pipe2(input.data(), O_CLOEXEC) != 0 || ::pipe2(output.data(), O_CLOEXEC) != 0 ||
      ::pipe2(error.data(), O_CLOEXEC) != 0) {
    throw systemError("pipe2", errno);
  }

  // Keyed by name, so a later entry replaces an earlier one: PATH=/x from `environment` wins over
  // the inherited PATH. Entries without '=' are dropped, and the map hands the rest on sorted by
  // name.
  std::map<std::string, std::string> variables;
  const auto add = [&variables](const std::string& entry) {
    const auto equals = entry.find('=');
    if (equals != std::string::npos) variables[entry.substr(0, equals)] = entry;
  };
  for (char** entry = environ; *entry != nullptr; ++entry) add(*entry);
  for (const std::string& entry : environment) add(entry);
  std::vector<std::string> entries;
  for (auto& [name, entry] : variables) entries.push_back(entry);
  // These pointers point into `entries`, which must outlive the posix_spawn call below.
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = kProgram;
  std::vector<char*> argv{program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const auto isClosed = [&closed](int stream) {
    for (const int each : closed) {
      if (each == stream) return true;
    }
    return false;
  };
  // Indexed by stream number: 0 takes the read end of the input pipe, 1 and 2 the write ends of
  // the output and error pipes.
  const std::array<int, 3> ends{input[0], output[1], error[1]};
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (isClosed(stream)) {
      posix_spawn_file_actions_addclose(&actions, stream);
    } else {
      posix_spawn_file_actions_adddup2(&actions, ends[static_cast<std::size_t>(stream)], stream);
    }
  }
  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  ::close(error[1]);
  inputPipe_ = input[1];
  outputPipe_ = output[0];
  errorPipe_ = error[0];
  // For a stream left closed in the program, the parent's end of its pipe is closed as well and
  // set to -1, so the destructor does not close it again.
  for (int* own : {isClosed(STDIN_FILENO) ? &inputPipe_ : nullptr, isClosed(STDOUT_FILENO) ? &outputPipe_ : nullptr,
                   isClosed(STDERR_FILENO) ? &errorPipe_ : nullptr}) {
    if (own == nullptr) continue;
    ::close(*own);
    *own = -1;
  }
  // posix_spawn reports its failure as the return value, not through errno.
  if (spawned != 0) {
    pid_ = -1;
    throw systemError("posix_spawn", spawned);
  }
}

ServiceProcess::~ServiceProcess() {
  closeInput();
  // pid_ is -1 after wait has reaped the child, so only a program still running, or never waited
  // for, is killed and reaped here.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outputPipe_ >= 0) ::close(outputPipe_);
  if (errorPipe_ >= 0) ::close(errorPipe_);
}

void ServiceProcess::send(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    // Loops over short writes. With SIGPIPE ignored, a program that has closed its input makes
    // write fail with EPIPE, which throws here.
    const ssize_t written = ::write(inputPipe_, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw systemError("write to the service", errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void ServiceProcess::closeInput() {
  if (inputPipe_ >= 0) ::close(inputPipe_);
  inputPipe_ = -1;
}

std::optional<std::string> ServiceProcess::readLine(std::chrono::milliseconds limit) {
  const auto deadline = Steady::now() + limit;
  for (;;) {
    // Lines already buffered are handed out before any new read, so one read that carried two
    // lines serves two calls.
    if (const auto end = output_.find('\n'); end != std::string::npos) {
      std::string line = output_.substr(0, end);
      output_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    pollfd descriptor{outputPipe_, POLLIN, 0};
    // A time-out, a poll error, and below an end of file or read error all answer none; text
    // without a line feed stays in output_.
    if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t count = ::read(outputPipe_, chunk, sizeof chunk);
    if (count <= 0) return std::nullopt;
    output_.append(chunk, static_cast<std::size_t>(count));
  }
}

int ServiceProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = Steady::now() + limit;
  const ExitWatch exit(pid_);
  // A pipe at its end leaves the poll, which would otherwise report it again at once.
  std::array<int, 2> open{outputPipe_, errorPipe_};
  std::array<std::string*, 2> into{&output_, &error_};
  for (;;) {
    int status = 0;
    // WNOHANG makes this only a check; the pidfd in the poll below wakes the loop when the exit
    // comes.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      drain(outputPipe_, output_);
      drain(errorPipe_, error_);
      // A program ended by a signal also answers -1, the same as a time-out.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) return -1;
    // Whatever it writes meanwhile is taken in, so that a full pipe never holds it up; the exit
    // itself wakes the wait.
    std::array<pollfd, 3> descriptors{pollfd{exit.descriptor(), POLLIN, 0}, pollfd{open[0], POLLIN, 0},
                                      pollfd{open[1], POLLIN, 0}};
    // A time-out or failed poll loops back to check for the exit and the time left.
    if (::poll(descriptors.data(), descriptors.size(), static_cast<int>(left.count())) <= 0) continue;
    for (std::size_t i = 0; i < open.size(); ++i) {
      // A retired pipe is skipped here, and poll ignores its negative descriptor.
      if (open[i] < 0 || (descriptors[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char chunk[4096];
      const ssize_t count = ::read(open[i], chunk, sizeof chunk);
      if (count > 0) {
        into[i]->append(chunk, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        open[i] = -1;
      }
    }
  }
}

// Blocking reads until end of file or an error; called after the child was reaped, when its write
// ends are closed. A descriptor of -1 fails the first read and returns at once.
void ServiceProcess::drain(int descriptor, std::string& into) {
  char chunk[4096];
  for (;;) {
    const ssize_t count = ::read(descriptor, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    into.append(chunk, static_cast<std::size_t>(count));
  }
}

}  // namespace halvo::test
