// The notification service program of this build, driven through its JSON lines against the
// loopback stand-in for the Halvo server, with its keyring items in the session's real Secret
// Service and the renewal lock in the session's real runtime folder. Each test runs as its own
// process inside tests/harness/test-session.sh --tls.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/linux/secret_keychain.h"
#include "shared/installation_renewal_store.h"
#include "shared/renewal_lock_file.h"
#include "support/deadlines.h"
#include "support/gif_bytes.h"
#include "support/preview_scenario.h"
#include "support/service_process.h"
#include "support/stand_in_server.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PreviewScenario;
using test::kHangLimit;
using test::ServiceProcess;
using test::StandInServer;
using Answer = StandInServer::Answer;
using Steady = std::chrono::steady_clock;

class NotificationServiceProgram : public ::testing::Test {
 protected:
  NotificationServiceProgram() : scenario(server.origin()) {}

  std::vector<std::string> environment() const { return {"HALVO_ORIGIN=" + server.origin()}; }

  // The next line, which must be the delivery of request `id`; its content. How soon it comes is
  // the unit tests' to judge on the virtual clock: the wait only stops a program that hangs.
  static nlohmann::json deliveredContent(ServiceProcess& service, const std::string& id) {
    const std::optional<std::string> line = service.readLine(kHangLimit);
    if (!line) {
      ADD_FAILURE() << "no delivery within " << kHangLimit.count() << " ms";
      return nullptr;
    }
    const nlohmann::json message = nlohmann::json::parse(*line);
    EXPECT_EQ(message.size(), 3u) << *line;
    EXPECT_EQ(message.value("type", ""), "deliver");
    EXPECT_EQ(message.value("id", ""), id);
    return message.value("content", nlohmann::json());
  }

  // After its input ends the program exits with 0, having written nothing more and nothing to
  // standard error.
  static void expectCleanExit(ServiceProcess& service) {
    service.closeInput();
    EXPECT_EQ(service.wait(kHangLimit), 0);
    EXPECT_EQ(service.remainingOutput(), "");
    EXPECT_EQ(service.standardError(), "");
  }

  void routePreview(const std::string& title, const std::optional<std::string>& png = std::nullopt,
                    std::chrono::milliseconds delay = 0ms) {
    const std::string body = scenario.previewBody(title, png);
    server.route("POST", scenario.previewPath(),
                 {Answer().contentType("application/json").body(body).delayBeforeHead(delay)});
  }

  StandInServer server;
  PreviewScenario scenario;
  SecretKeychain keychain;
};

TEST_F(NotificationServiceProgram, RewritesTitleAndBodyAndAttachesTheImageOnceThePreviewIsIn) {
  scenario.storeContext(keychain, false);
  // The answer takes a while, and the input ends before it comes: the request still finishes by
  // its preview, not at once.
  routePreview("Ada Lovelace \u00B7 Halvo", test::uncompressedPng(160, 120), 300ms);
  const nlohmann::json original = PreviewScenario::content(scenario.userInfo(scenario.now() + PreviewScenario::kHour));

  ServiceProcess service(environment());
  service.send(PreviewScenario::requestLine("n-1", original));
  service.closeInput();
  nlohmann::json content = deliveredContent(service, "n-1");

  ASSERT_TRUE(content.is_object());
  ASSERT_EQ(content["attachments"].size(), 1u);
  const nlohmann::json attachment = content["attachments"][0];
  EXPECT_EQ(attachment["identifier"], "halvo-image");
  EXPECT_EQ(attachment["type"], "public.jpeg");
  const fs::path image = attachment["path"].get<std::string>();
  const fs::path folder = fs::path(*ProcessEnvironment().get("XDG_RUNTIME_DIR")) /
                          "com.vantrel.Halvo.NotificationService" / "tmp" / "HalvoNotificationPreviews";
  EXPECT_EQ(image.parent_path(), folder);
  std::ifstream file(image, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");

  nlohmann::json expected = original;
  expected["title"] = "Ada Lovelace";
  expected["body"] = "Lunch at noon?";
  expected["attachments"] = content["attachments"];
  EXPECT_EQ(content, expected);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, scenario.previewPath());
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + scenario.token);
  EXPECT_EQ(requests[0].header("X-Halvo-Identity"), R"({"id":"user-1","workspaceId":"workspace-1"})");
  EXPECT_EQ(service.wait(kHangLimit), 0);
  EXPECT_EQ(service.standardError(), "");
}

TEST_F(NotificationServiceProgram, RenewsADueSessionFirstAndStoresTheRenewedRecord) {
  scenario.storeRecord(keychain, true);
  scenario.storeContext(keychain, true);
  const std::string renewedToken = "access-token-000000000000000000000000000002";
  const std::string renewedRefresh = "refresh-token-00000000000000000000000000002";
  const std::string renewed = scenario.renewedSessionBody(renewedToken, renewedRefresh);
  server.route("POST", PreviewScenario::refreshPath(), {Answer().contentType("application/json").body(renewed)});
  routePreview("Ada Lovelace");
  const nlohmann::json original = PreviewScenario::content(scenario.userInfo(scenario.now() + PreviewScenario::kHour));

  ServiceProcess service(environment());
  service.send(PreviewScenario::requestLine("n-1", original));
  const nlohmann::json content = deliveredContent(service, "n-1");
  EXPECT_EQ(content.value("title", ""), "Ada Lovelace");
  EXPECT_EQ(content.value("body", ""), "Lunch at noon?");
  expectCleanExit(service);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, PreviewScenario::refreshPath());
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + scenario.refreshToken);
  EXPECT_EQ(requests[1].path, scenario.previewPath());
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + renewedToken);

  const std::optional<InstallationState> stored = scenario.loadRecord(keychain);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->epoch, scenario.epoch);
  EXPECT_EQ(stored->session.token, renewedToken);
  EXPECT_EQ(stored->session.renewal->refreshToken, renewedRefresh);
  EXPECT_FALSE(stored->pending);
}

TEST_F(NotificationServiceProgram, DeliversUnchangedWithoutAnyRequestWhatCannotBePreviewed) {
  routePreview("Ada Lovelace");
  const struct {
    const char* name;
    nlohmann::json userInfo;
    bool withContext;
  } cases[] = {
      {"another account", scenario.userInfo(scenario.now() + PreviewScenario::kHour, {"user-2", "workspace-1"}), true},
      {"an expired delivery", scenario.userInfo(scenario.now() - 1000), true},
      {"no preview context", scenario.userInfo(scenario.now() + PreviewScenario::kHour), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.withContext) {
      scenario.storeContext(keychain, false);
    } else {
      scenario.deleteContext(keychain);
    }
    const nlohmann::json original = PreviewScenario::content(c.userInfo);
    ServiceProcess service(environment());
    service.send(PreviewScenario::requestLine("n-1", original));
    EXPECT_EQ(deliveredContent(service, "n-1"), original);
    expectCleanExit(service);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(NotificationServiceProgram, DeliversUnchangedInTimeWhileTheRenewalLockIsHeldElsewhere) {
  scenario.storeRecord(keychain, true);
  scenario.storeContext(keychain, true);
  routePreview("Ada Lovelace");
  const ProcessEnvironment processEnvironment;
  const InstallationRenewalStore store(keychain, processEnvironment,
                                       InstallationRenewalStore::Configuration::fromBundle(scenario.serviceBundle()));
  const std::optional<fs::path> lockFile = store.defaultLockURL();
  ASSERT_TRUE(lockFile);
  std::optional<RenewalLockFile> lock = RenewalLockFile::open(*lockFile);
  ASSERT_TRUE(lock);
  ASSERT_EQ(lock->tryLock(), RenewalLockFile::Attempt::locked);

  const nlohmann::json original = PreviewScenario::content(scenario.userInfo(scenario.now() + PreviewScenario::kHour));
  ServiceProcess service(environment());
  const auto start = Steady::now();
  service.send(PreviewScenario::requestLine("n-1", original));
  EXPECT_EQ(deliveredContent(service, "n-1"), original);
  const auto waited = Steady::now() - start;
  // It waited for the lock, and gave up before the host's time for the request (30 s) ran out.
  // The 10 s wait itself is judged on the virtual clock.
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 30s);
  expectCleanExit(service);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(NotificationServiceProgram, TimeWillExpireDeliversTheOriginalWhileThePreviewIsStillOnItsWay) {
  // The preview comes well after the host's time runs out and before the program's own 12 s
  // deadline: a program that let it in would deliver the rewritten content, whatever the load.
  constexpr auto kPreviewDelay = 8s;
  scenario.storeContext(keychain, false);
  routePreview("Ada Lovelace", std::nullopt, kPreviewDelay);
  const nlohmann::json original = PreviewScenario::content(scenario.userInfo(scenario.now() + PreviewScenario::kHour));

  ServiceProcess service(environment());
  service.send(PreviewScenario::requestLine("n-1", original));
  // Once the request is on the wire, the host's time runs out.
  ASSERT_EQ(server.awaitRequests(1).size(), 1u);
  const auto requested = Steady::now();
  service.send(R"({"type":"timeWillExpire"})");
  EXPECT_EQ(deliveredContent(service, "n-1"), original);

  // The abandoned transfer does not hold the program up: it ends before the preview could have
  // come in.
  expectCleanExit(service);
  EXPECT_LT(Steady::now() - requested, kPreviewDelay);
}

TEST_F(NotificationServiceProgram, IgnoresLinesThatAreNotRequestsAndKeepsRunning) {
  const nlohmann::json original = PreviewScenario::content(nlohmann::json{{"custom", {1, 2, 3}}});
  ServiceProcess service(environment());
  service.send("this is not json");
  service.send(R"({"type":"reboot"})");
  service.send(R"({"type":"request","content":{"title":"no id"}})");
  service.send(R"({"type":"request","id":17,"content":{"title":"a numeric id"}})");
  service.send(R"({"type":"request","id":"n-0","content":"not an object"})");
  service.send(std::string(2 * 1024 * 1024, 'x'));

  // The next line is the request's delivery: none of the lines above had any answer.
  service.send(PreviewScenario::requestLine("n-1", original));
  EXPECT_EQ(deliveredContent(service, "n-1"), original);
  expectCleanExit(service);
}

// The peak resident memory of a running process, in KiB.
long peakKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  ADD_FAILURE() << "no VmHWM for process " << pid;
  return 0;
}

TEST_F(NotificationServiceProgram, AGifWhoseFrameOutgrowsItsScreenIsRefusedBeforeDecodingAndHoldsNothingUp) {
  scenario.storeContext(keychain, false);
  // A 16 × 16 screen holding a 20,000 × 20,000 frame: decoded, hundreds of megabytes and many
  // seconds. Declared as a PNG, which the bytes overrule.
  const std::string bomb = test::uniformGif(16, 16, 20000, 20000);
  routePreview("Ada Lovelace", bomb);
  const nlohmann::json original = PreviewScenario::content(scenario.userInfo(scenario.now() + PreviewScenario::kHour));

  ServiceProcess service(environment());
  service.send(PreviewScenario::requestLine("n-1", original));
  // The host's time runs out after 2 s, should the service not have answered by then. That it
  // answers a time-out at once is judged on the virtual clock; here no decoder may go through
  // the frame, which on its own takes over 10 s and peaks at over 400 MB.
  std::optional<std::string> line = service.readLine(2s);
  if (!line) {
    service.send(R"({"type":"timeWillExpire"})");
    line = service.readLine(kHangLimit);
  }
  ASSERT_TRUE(line) << "no delivery";

  // The image is refused: the text is rewritten with nothing attached, or, when the host's time
  // ran out first on a slow machine, the original goes through.
  nlohmann::json rewritten = original;
  rewritten["title"] = "Ada Lovelace";
  rewritten["body"] = "Lunch at noon?";
  const nlohmann::json delivered = nlohmann::json::parse(*line).value("content", nlohmann::json());
  EXPECT_TRUE(delivered == rewritten || delivered == original) << delivered.dump();
  // The program's own peak is about 50 MB under AddressSanitizer.
  EXPECT_LT(peakKilobytes(service.pid()), 200 * 1024) << "a decoder went through the frame";
  expectCleanExit(service);
}

TEST_F(NotificationServiceProgram, AnswersEveryRequestLineThatIsValidJsonWhatEverItsContentHolds) {
  const std::string deep = R"({"a":)" + std::string(10'000, '[') + std::string(10'000, ']') + "}";
  const std::string contents[] = {
      deep,
      R"({"title":"T","userInfo":{"n":1e400}})",
      R"({"title":"\ud83d","body":"\udc00"})",
  };
  ServiceProcess service(environment());
  int id = 0;
  for (const std::string& content : contents) {
    const std::string requestId = "n-" + std::to_string(++id);
    service.send(R"({"type":"request","id":")" + requestId + R"(","content":)" + content + "}");
    EXPECT_EQ(service.readLine(kHangLimit), R"({"type":"deliver","id":")" + requestId + R"(","content":)" + content + "}")
        << content.substr(0, 80);
  }
  expectCleanExit(service);
}

TEST_F(NotificationServiceProgram, ALineOverTheCapIsDroppedAsItArrivesAndTheNextOneIsAnswered) {
  // Under AddressSanitizer freed memory is held back for a while before it is used again, which
  // would count every dropped read; without the hold, the peak is the program's own.
  std::vector<std::string> variables = environment();
  const std::optional<std::string> sanitizer = ProcessEnvironment().get("ASAN_OPTIONS");
  variables.push_back("ASAN_OPTIONS=" + (sanitizer ? *sanitizer + ":" : std::string()) + "quarantine_size_mb=0");
  ServiceProcess service(variables);
  // A first answer shows the program has settled before its peak is read.
  const nlohmann::json first = PreviewScenario::content(nlohmann::json{{"custom", 1}});
  service.send(PreviewScenario::requestLine("n-0", first));
  ASSERT_TRUE(service.readLine(kHangLimit));
  const long before = peakKilobytes(service.pid());

  // 64 MiB without a line feed, then the line feed and a request.
  const std::string chunk(1024 * 1024, 'x');
  std::string overlong;
  for (int i = 0; i < 63; ++i) overlong += chunk;
  service.send(overlong + chunk.substr(1));
  const nlohmann::json original = PreviewScenario::content(nlohmann::json{{"custom", 2}});
  service.send(PreviewScenario::requestLine("n-1", original));
  EXPECT_EQ(deliveredContent(service, "n-1"), original);

  const long grown = peakKilobytes(service.pid()) - before;
  EXPECT_LT(grown, 16 * 1024) << "peak memory grew by " << grown << " KiB";
  expectCleanExit(service);
}

// Where a descriptor of a running process leads.
std::string linkOf(pid_t pid, int descriptor) {
  std::error_code error;
  const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(descriptor), error);
  return error ? "(" + error.message() + ")" : target.string();
}

TEST_F(NotificationServiceProgram, StartedWithoutStandardInputItEndsAtOnce) {
  // Its input reads as ended straight away; nothing is pending, so it exits.
  ServiceProcess service(environment(), {STDIN_FILENO});
  EXPECT_EQ(service.wait(kHangLimit), 0);
  EXPECT_EQ(service.remainingOutput(), "");
  EXPECT_EQ(service.standardError(), "");
}

TEST_F(NotificationServiceProgram, StartedWithoutStandardOutputItWritesNowhereElse) {
  // The request makes it open the keyring's connection and the preview's; none of them may take
  // the place of its output, which goes nowhere instead.
  scenario.storeContext(keychain, false);
  // The answer is held back for longer than the test runs: the program is still waiting for it
  // when its descriptors are looked at, however slow the machine.
  routePreview("Ada Lovelace", std::nullopt, kHangLimit);
  ServiceProcess service(environment(), {STDOUT_FILENO});
  service.send(PreviewScenario::requestLine("n-1", PreviewScenario::content(scenario.userInfo(
                                                       scenario.now() + PreviewScenario::kHour))));
  // Once the preview is asked for, its connections are open.
  ASSERT_EQ(server.awaitRequests(1).size(), 1u);
  EXPECT_EQ(linkOf(service.pid(), STDOUT_FILENO), "/dev/null");

  // The host's time runs out, so the program ends without waiting for its deadline.
  service.send(R"({"type":"timeWillExpire"})");
  service.closeInput();
  EXPECT_EQ(service.wait(kHangLimit), 0);
  EXPECT_EQ(service.standardError(), "");
}

}  // namespace
}  // namespace halvo
