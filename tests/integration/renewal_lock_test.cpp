// The renewal lock between two real processes: the test binary runs itself a second time as the
// other program, in the role an environment variable names, and the two meet only in the lock
// file, as the application and the notification service do.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "platform/environment.h"
#include "platform/linux/glib_executor.h"
#include "shared/installation_renewal_store.h"
#include "support/deadlines.h"
#include "support/memory_keychain.h"
#include "support/process_exit.h"
#include "support/run_on_loop.h"
#include "support/run_task.h"

extern char** environ;

namespace halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using test::kHangLimit;

constexpr const char* kGroup = "group.com.example.Host";
// Set only in the second process: its role, and the runtime directory the two share.
constexpr const char* kRoleVariable = "RENEWAL_LOCK_TEST_ROLE";
constexpr const char* kRuntimeVariable = "RENEWAL_LOCK_TEST_RUNTIME";
// The second process reports on this descriptor; its standard output carries the test runner's.
constexpr int kReportDescriptor = 3;

std::unique_ptr<InstallationRenewalStore> makeStore(test::MemoryKeychain& keychain,
                                                    const Environment& environment) {
  return std::make_unique<InstallationRenewalStore>(
      keychain, environment,
      InstallationRenewalStore::Configuration{
          .hostBundleId = "com.example.Host", .keychainGroup = "com.example.shared", .appGroup = kGroup},
      [](std::string_view) { return true; });
}

void report(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(kReportDescriptor, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    std::_Exit(3);
}

// Descriptors of this process that refer to the lock file: any would be one inherited from the
// process that started it.
int descriptorsOn(const fs::path& lockFile) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    if (fs::read_symlink(entry.path(), error) == lockFile) ++count;
  }
  return count;
}

Task<void> holdUntilInputEnds() {
  report("held");
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  co_return;
}

Task<void> doNothing() { co_return; }

// The second process. "hold" takes the lock and keeps it until its standard input ends; "try"
// takes the lock on virtual time, so its 10 s of waiting pass at once, and reports how it ended.
int runRole(const std::string& role) {
  const char* runtime = std::getenv(kRuntimeVariable);
  if (runtime == nullptr) return 2;
  MapEnvironment environment;
  environment.set("XDG_RUNTIME_DIR", runtime);
  test::MemoryKeychain keychain;
  auto store = makeStore(keychain, environment);
  ManualExecutor executor;
  if (role == "hold") {
    auto held = test::runTask(executor, store->withLock<void>([]() { return holdUntilInputEnds(); }));
    return held.succeeded() ? 0 : 4;
  }
  if (role == "try") {
    report("inherited " + std::to_string(descriptorsOn(*store->lockURL())));
    auto attempt = test::start(executor, store->withLock<void>([]() { return doNothing(); }));
    executor.runUntilIdle();
    executor.advance(InstallationRenewalStore::kLockTimeout);
    if (!attempt.finished()) {
      report("still waiting");
    } else if (attempt.outcome().succeeded()) {
      report("ran");
    } else {
      try {
        attempt.outcome().get();
      } catch (const RenewalFailure& failure) {
        report(failure == RenewalFailure::busy() ? "busy" : "failure");
      } catch (...) {
        report("error");
      }
    }
    return 0;
  }
  return 2;
}

// The second process, with its standard input on a pipe and its reports read line by line.
class OtherProcess {
 public:
  OtherProcess(const std::string& role, const fs::path& runtime) {
    std::array<int, 2> input{};
    std::array<int, 2> reports{};
    if (::pipe2(input.data(), O_CLOEXEC) != 0 || ::pipe2(reports.data(), O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
    variables.push_back(std::string(kRoleVariable) + "=" + role);
    variables.push_back(std::string(kRuntimeVariable) + "=" + runtime.string());

    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, reports[1], kReportDescriptor);
    const int spawned = ::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(reports[1]);
    input_ = input[1];
    reports_ = reports[0];
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(spawned));
    }
  }

  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  ~OtherProcess() {
    closeInput();
    if (reports_ >= 0) ::close(reports_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The next reported line, or none when the process ends or `limit` passes first.
  std::optional<std::string> readLine(std::chrono::milliseconds limit) {
    const auto deadline = Steady::now() + limit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      pollfd descriptor{reports_, POLLIN, 0};
      if (left <= 0ms || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[256];
      const ssize_t count = ::read(reports_, chunk, sizeof chunk);
      if (count <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(count));
    }
  }

  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The exit status, or -1 when it did not exit normally within `limit`.
  int wait(std::chrono::milliseconds limit) {
    const std::optional<int> status = test::awaitExit(pid_, limit);
    if (!status) return -1;
    pid_ = -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int reports_ = -1;
  std::string buffer_;
};

Task<void> markTime(std::shared_ptr<std::optional<Steady::time_point>> ran) {
  *ran = Steady::now();
  co_return;
}

// Runs the other process in role "try" while this one holds the lock, and collects its reports.
Task<void> letTheOtherTry(fs::path runtime, std::shared_ptr<std::vector<std::string>> reports) {
  OtherProcess other("try", runtime);
  while (auto line = other.readLine(kHangLimit)) reports->push_back(*line);
  reports->push_back("exit " + std::to_string(other.wait(kHangLimit)));
  co_return;
}

class RenewalLockAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* role = std::getenv(kRoleVariable)) {
      std::_Exit(runRole(role));
    }
    // The test session gives each test a private runtime directory; a folder of our own inside
    // it keeps the lock file apart from anything else the session runs.
    const char* sessionRuntime = std::getenv("XDG_RUNTIME_DIR");
    fs::path base = sessionRuntime != nullptr && sessionRuntime[0] == '/'
                        ? fs::path(sessionRuntime)
                        : fs::path(HALVO_BINARY_DIR) / "test-scratch";
    fs::create_directories(base);
    std::string pattern = (base / "renewal-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    runtime_ = pattern;
    environment_.set("XDG_RUNTIME_DIR", runtime_.string());
    store_ = makeStore(keychain_, environment_);
  }

  void TearDown() override {
    std::error_code error;
    if (!runtime_.empty()) fs::remove_all(runtime_, error);
  }

  fs::path runtime_;
  MapEnvironment environment_;
  test::MemoryKeychain keychain_;
  std::unique_ptr<InstallationRenewalStore> store_;
};

TEST_F(RenewalLockAcrossProcesses, AWaiterTakesTheLockSoonAfterTheOtherProcessReleasesIt) {
  OtherProcess other("hold", runtime_);
  ASSERT_EQ(other.readLine(kHangLimit), "held");

  GlibExecutor executor;
  auto ran = std::make_shared<std::optional<Steady::time_point>>();
  test::LoopTask<void> waiter(executor, store_->withLock<void>([ran]() { return markTime(ran); }));
  test::iterateFor(executor.context(), 300ms);
  EXPECT_FALSE(waiter.finished());
  EXPECT_FALSE(*ran) << "ran while the other process held the lock";

  const auto released = Steady::now();
  other.closeInput();
  EXPECT_TRUE(waiter.wait().succeeded());
  ASSERT_TRUE(*ran);
  // The release is seen while the waiter still waits, well before its 10 s run out; that it is
  // seen at the next attempt, 25 ms on, is judged on the virtual clock.
  EXPECT_GT(**ran, released);
  EXPECT_LT(**ran - released, InstallationRenewalStore::kLockTimeout / 2);
  EXPECT_EQ(other.wait(kHangLimit), 0);
}

TEST_F(RenewalLockAcrossProcesses, TheOtherProcessGivesUpWhileThisOneHoldsTheLockAndInheritsNothing) {
  GlibExecutor executor;
  auto reports = std::make_shared<std::vector<std::string>>();
  auto outcome = test::runOnLoop(
      executor, store_->withLock<void>([this, reports]() { return letTheOtherTry(runtime_, reports); }));
  EXPECT_TRUE(outcome.succeeded());
  EXPECT_EQ(*reports, (std::vector<std::string>{"inherited 0", "busy", "exit 0"}));

  // Released again: the next taker here gets the lock at once.
  auto ran = std::make_shared<std::optional<Steady::time_point>>();
  EXPECT_TRUE(test::runOnLoop(executor, store_->withLock<void>([ran]() { return markTime(ran); })).succeeded());
  EXPECT_TRUE(*ran);
}

}  // namespace
}  // namespace halvo
