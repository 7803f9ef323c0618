/*
 * Runs a Python helper script as a child process and talks to it in lines of JSON over one socket
 * that is both the helper's standard input and output. The constructor spawns it and waits for a
 * first line starting with `ready`, keeping what follows; `command` writes one JSON line and reads
 * one answer line under a mutex, so each answer pairs with its command. Bytes read past a newline
 * wait in `pending_` for the next read. The destructor kills and reaps the child.
 */
#include "support/helper_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace halvo::test {
namespace {

// Python starts in well under a second; this only stops a test whose helper hangs at its start,
// and leaves room for a loaded machine.
constexpr std::chrono::milliseconds kStartTimeout = kHangLimit;

}  // namespace

std::string HelperProcess::failure(const std::string& what) const {
  // Adds the system error only when errno is set, so callers zero errno for failures that are not
  // system errors.
  return name_ + ": " + what + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
}

HelperProcess::HelperProcess(std::string name, const std::string& script, const std::vector<std::string>& arguments)
    : name_(std::move(name)) {
  // One socket serves as the helper's standard input and output. Unlike a pipe, writing to it
  // after the helper died fails with EPIPE (MSG_NOSIGNAL) instead of killing the test.
  std::array<int, 2> ends{};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    throw std::runtime_error(failure("socketpair"));
  }
  control_ = ends[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);

  const std::string path = std::string(HALVO_SOURCE_DIR) + "/tests/support/" + script;
  // -I keeps the caller's PYTHON* variables and user site out; -B keeps bytecode out of the tree.
  std::vector<std::string> words{"/usr/bin/python3", "-I", "-B", path};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // posix_spawn does not search PATH, hence the absolute interpreter path.
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copy of the child's end, so the helper's exit closes the socket and
  // `readLine` sees end of file.
  close(ends[1]);
  if (spawned != 0) {
    // posix_spawn returns its error rather than setting errno, so it is copied there for
    // `failure`.
    errno = spawned;
    const std::string message = failure("cannot start /usr/bin/python3");
    close(control_);
    throw std::runtime_error(message);
  }

  try {
    const std::string ready = readLine(kStartTimeout);
    if (ready.rfind("ready", 0) != 0) {
      errno = 0;
      throw std::runtime_error(failure("unexpected first line: " + ready));
    }
    // Keeps the text after `ready ` (six characters): `ready 8123` keeps `8123`, and a bare
    // `ready` keeps nothing.
    ready_ = ready.size() > 6 ? ready.substr(6) : "";
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the child is killed and reaped
    // here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(control_);
    throw;
  }
}

HelperProcess::~HelperProcess() {
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  close(control_);
}

nlohmann::json HelperProcess::command(const nlohmann::json& command, std::chrono::milliseconds answerTimeout) {
  const std::lock_guard lock(mutex_);
  writeLine(command.dump() + "\n");
  const std::string line = readLine(answerTimeout);
  // Parsing without exceptions turns bad JSON into a discarded value, reported below with the raw
  // line.
  auto answer = nlohmann::json::parse(line, nullptr, false);
  errno = 0;
  if (answer.is_discarded() || !answer.is_object()) {
    throw std::runtime_error(failure("unreadable answer: " + line));
  }
  if (answer.value("ok", false) != true) {
    // Uses the answer's `error` field, or the whole line when there is none.
    throw std::runtime_error(failure("refused " + command.dump() + ": " + answer.value("error", line)));
  }
  return answer;
}

void HelperProcess::writeLine(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = send(control_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::runtime_error(failure("cannot send a command"));
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string HelperProcess::readLine(std::chrono::milliseconds timeout) {
  // One deadline for the whole loop, so a helper sending partial lines cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Lines already buffered are returned without touching the socket.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = 0;
      throw std::runtime_error(failure("no answer within " + std::to_string(timeout.count()) + " ms"));
    }
    pollfd ready{control_, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) {
      throw std::runtime_error(failure("poll"));
    }
    // A poll that timed out or was interrupted loops back to the deadline check.
    if (polled <= 0) {
      continue;
    }
    std::array<char, 4096> buffer{};
    const ssize_t n = read(control_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw std::runtime_error(failure("read"));
    }
    // End of file: the helper exited or closed its socket.
    if (n == 0) {
      errno = 0;
      throw std::runtime_error(failure("exited (its errors are on the test's standard error)"));
    }
    pending_.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace halvo::test
