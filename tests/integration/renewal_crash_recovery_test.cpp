// A refresh interrupted by the death of its process is finished by the next one: the operation it
// wrote into the record before sending is sent again, with the same request identifier and
// credential, by another process, and the record ends settled. Real processes, the real keyring,
// the real lock file and real HTTPS to the loopback stand-in, as the application and the
// notification service meet them.
//
// Each test runs as its own process inside tests/harness/test-session.sh --tls. The test binary runs
// itself a second time as the process that dies, in the role an environment variable names.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "base/json.h"
#include "base/uuid.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "platform/linux/glib_executor.h"
#include "platform/linux/secret_keychain.h"
#include "platform/linux/soup_transport.h"
#include "shared/halvo_origins.h"
#include "shared/installation_renewal_client.h"
#include "shared/installation_renewal_store.h"
#include "support/run_on_loop.h"
#include "support/stand_in_server.h"
#include "unit/shared/installation_state_builder.h"

extern char** environ;

namespace halvo {
namespace {

using namespace std::chrono_literals;
using test::StandInServer;

// Set only in the second process: its role, and the stand-in server's origin.
constexpr const char* kRoleVariable = "RENEWAL_CRASH_TEST_ROLE";
constexpr const char* kOriginVariable = "RENEWAL_CRASH_TEST_ORIGIN";
constexpr const char* kRefreshPath = "/api/halvo/native/v1/session/refresh";

const InstallationRenewalStore::Configuration kConfiguration{
    .hostBundleId = "com.example.Host",
    .keychainGroup = "com.example.Host.shared",
    .appGroup = "group.com.example.Host",
};

void useOrigin(const std::string& origin) {
  auto environment = std::make_shared<MapEnvironment>();
  environment->set("HALVO_ORIGIN", origin);
  HalvoOrigins::configure(environment, Bundle::load("/nonexistent-bundle"));
}

// What one program has: the keyring, the store with its lock file in the session's runtime
// directory, and a renewal client on real HTTPS.
struct Program {
  Program()
      : store(std::make_shared<InstallationRenewalStore>(keychain, environment, kConfiguration)),
        transport(std::make_shared<SoupTransport>(executor, InstallationRenewalClient::kTransportLimits)),
        client(InstallationRenewalClient::make(store, transport)) {}

  // Refreshes under the renewal lock, as every caller does.
  Task<InstallationState> refresh() {
    auto renewal = client;
    return store->withLock<InstallationState>([renewal]() { return renewal->refresh(std::nullopt, false, std::nullopt); });
  }

  SecretKeychain keychain;
  ProcessEnvironment environment;
  GlibExecutor executor;
  std::shared_ptr<InstallationRenewalStore> store;
  std::shared_ptr<SoupTransport> transport;
  std::shared_ptr<InstallationRenewalClient> client;
};

// The second process: refreshes until it is killed. It never gets an answer in time.
int runRefreshRole() {
  const char* origin = std::getenv(kOriginVariable);
  if (origin == nullptr) return 2;
  useOrigin(origin);
  Program program;
  test::runOnLoop(program.executor, program.refresh(), 60s);
  return 3;
}

class Process {
 public:
  explicit Process(const std::string& origin) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
    variables.push_back(std::string(kRoleVariable) + "=refresh");
    variables.push_back(std::string(kOriginVariable) + "=" + origin);
    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(spawned));
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { kill(); }

  // Kills the process at once, as a crash or the system's time limit would, and reaps it. Answers
  // whether it was still running until then.
  bool kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
};

// The stand-in's recorded refresh requests.
std::vector<StandInServer::RecordedRequest> refreshRequests(StandInServer& server) {
  std::vector<StandInServer::RecordedRequest> found;
  for (auto& request : server.requests()) {
    if (request.method == "POST" && request.path == kRefreshPath) found.push_back(std::move(request));
  }
  return found;
}

// A record due for renewal on the wall clock, for the stand-in's origin.
InstallationState aDueRecord(const std::string& origin, double now) {
  InstallationState record = test::aRecord();
  record.origin = origin;
  InstallationRenewal& renewal = *record.session.renewal;
  renewal.idleExpiresAt = now + 86'400'000.0;
  renewal.absoluteExpiresAt = now + 30 * 86'400'000.0;
  renewal.refreshAfter = now - 1;
  record.session.expiresAt = now + 60'000.0;
  return record;
}

NativeSession renewedSession(const InstallationState& record, double now) {
  NativeSession session = record.session;
  session.token = "at_" + std::string(40, 'n');
  session.expiresAt = now + 900'000.0;
  session.renewal->refreshToken = "rt_" + std::string(45, 'n');
  session.renewal->idleExpiresAt = now + 86'400'000.0;
  session.renewal->refreshAfter = now + 600'000.0;
  return session;
}

class RenewalCrashRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kRoleVariable) != nullptr) std::_Exit(runRefreshRole());
  }
};

TEST_F(RenewalCrashRecovery, AnotherProcessResendsTheOperationOfAKilledRefreshAndSettlesTheRecord) {
  StandInServer server;
  useOrigin(server.origin());
  const double now = SystemClock().nowMilliseconds();
  const InstallationState record = aDueRecord(server.origin(), now);
  const NativeSession renewed = renewedSession(record, now);
  // The first request is held far longer than the dying process lives; the repeat is answered.
  server.route("POST", kRefreshPath,
               {StandInServer::Answer().delayBeforeHead(30s).contentType("application/json").body(serializePlain(renewed.toJson())),
                StandInServer::Answer().contentType("application/json").body(serializePlain(renewed.toJson()))});

  Program program;
  program.store->save(record);

  Process dying(server.origin());
  server.awaitRequests(1);
  const auto first = refreshRequests(server);
  ASSERT_EQ(first.size(), 1u) << "the other process never sent its refresh";

  // Written down before it went out.
  const auto pending = program.store->load();
  ASSERT_TRUE(pending && pending->pending);
  EXPECT_EQ(nlohmann::json::parse(first[0].body)["requestId"], pending->pending->requestId);
  EXPECT_EQ(first[0].header("Authorization"), "Bearer " + record.session.renewal->refreshToken);

  ASSERT_TRUE(dying.kill()) << "the other process ended before it was killed";

  // The lock died with its holder, and the operation did not: it is sent again unchanged.
  auto outcome = test::runOnLoop(program.executor, program.refresh());
  ASSERT_TRUE(outcome.succeeded());
  const auto all = refreshRequests(server);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(all[1].body)["requestId"], pending->pending->requestId);
  EXPECT_EQ(all[1].header("Authorization"), first[0].header("Authorization"));
  EXPECT_EQ(all[1].body, first[0].body);

  // Settled in the keyring, as a fresh connection reads it.
  SecretKeychain keychain;
  ProcessEnvironment environment;
  const auto settled = InstallationRenewalStore(keychain, environment, kConfiguration).load();
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->epoch, record.epoch);
  EXPECT_EQ(settled->session, renewed);
  EXPECT_FALSE(settled->pending);
  EXPECT_FALSE(settled->retryAfter);
  EXPECT_EQ(*outcome.value, *settled);
}

}  // namespace
}  // namespace halvo
