// How long the notification service program takes from its start to the delivery line of one
// request: rewritten with and without an image, rewritten after renewing the session first, and
// delivered unchanged. Each repetition is one run of the real program against the loopback
// stand-in, with its keyring items in the session's Secret Service, so it runs inside the test
// session (the stand-in's certificate is trusted only there):
//
//   tests/harness/test-session.sh --tls <build>/tests/benchmarks/notification_service_bench
//
// It reports the median and the 95th percentile of the runs. Build it in Release for figures
// that mean anything.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/secret_keychain.h"
#include "support/preview_scenario.h"
#include "support/service_process.h"
#include "support/stand_in_server.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using test::PreviewScenario;
using test::ServiceProcess;
using test::StandInServer;
using Answer = StandInServer::Answer;
using Steady = std::chrono::steady_clock;

constexpr int kRuns = 40;

struct Setting {
  StandInServer server;
  PreviewScenario scenario{server.origin()};
  SecretKeychain keychain;
  // A photo-sized image: about 500 KB of pixels, 690 KB on the wire as base64.
  std::string png = test::uncompressedPng(480, 360);
};

Setting& setting() {
  static Setting instance;
  return instance;
}

enum class Kind { rewritten, rewrittenWithImage, renewedFirst, unchanged };

// Puts the keyring and the stand-in in the state the run needs; not timed.
nlohmann::json prepare(Kind kind) {
  Setting& s = setting();
  s.server.clear();
  const double expiresAt = s.scenario.now() + PreviewScenario::kHour;
  const std::optional<std::string> image =
      kind == Kind::rewrittenWithImage ? std::optional(s.png) : std::nullopt;
  const std::string preview = s.scenario.previewBody("Ada Lovelace \u00B7 Halvo", image);
  s.server.route("POST", s.scenario.previewPath(), {Answer().contentType("application/json").body(preview)});
  if (kind == Kind::renewedFirst) {
    s.scenario.storeRecord(s.keychain, true);
    s.scenario.storeContext(s.keychain, true);
    s.server.route("POST", PreviewScenario::refreshPath(),
                   {Answer().contentType("application/json").body(s.scenario.renewedSessionBody(
                       "access-token-000000000000000000000000000002", "refresh-token-00000000000000000000000000002"))});
  } else {
    s.scenario.storeContext(s.keychain, false);
  }
  const HalvoIdentity addressee = kind == Kind::unchanged ? HalvoIdentity{"user-2", "workspace-1"} : s.scenario.account;
  return PreviewScenario::content(s.scenario.userInfo(expiresAt, addressee));
}

// Why the delivered content is not what the run should have produced, or none.
std::optional<std::string> mismatch(Kind kind, const nlohmann::json& original, const nlohmann::json& delivered) {
  if (kind == Kind::unchanged) {
    return delivered == original ? std::nullopt : std::optional<std::string>("the content was changed");
  }
  if (delivered.value("title", "") != "Ada Lovelace") return "the title was not rewritten";
  const bool attached = delivered.contains("attachments") && delivered["attachments"].size() == 1;
  if (attached != (kind == Kind::rewrittenWithImage)) return "the image attachment is not as expected";
  const std::size_t expectedRequests = kind == Kind::renewedFirst ? 2 : 1;
  if (setting().server.requests().size() != expectedRequests) return "the requests are not as expected";
  return std::nullopt;
}

// The runs' wall time is the figure; the CPU column counts this process alone, not the program's.
void runService(benchmark::State& state, Kind kind) {
  Setting& s = setting();
  for (auto _ : state) {
    state.PauseTiming();
    const nlohmann::json original = prepare(kind);
    const std::string request = PreviewScenario::requestLine("n-1", original);
    state.ResumeTiming();

    const auto start = Steady::now();
    ServiceProcess service({"HALVO_ORIGIN=" + s.server.origin()});
    service.send(request);
    const std::optional<std::string> line = service.readLine(15s);
    const auto end = Steady::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());

    service.closeInput();
    const int status = service.wait(15s);
    std::optional<std::string> wrong;
    if (!line) {
      wrong = "no delivery line";
    } else if (status != 0 || !service.standardError().empty()) {
      wrong = "the program did not end cleanly";
    } else {
      const nlohmann::json message = nlohmann::json::parse(*line, nullptr, false);
      wrong = message.is_object() ? mismatch(kind, original, message.value("content", nlohmann::json()))
                                  : std::optional<std::string>("the delivery line is not JSON");
    }
    if (wrong) {
      state.SkipWithError(wrong->c_str());
      break;
    }
  }
}

double percentile95(const std::vector<double>& values) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  // The nearest-rank percentile: the smallest value that at least 95 % of the runs do not exceed.
  const auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(sorted.size())));
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

void configure(benchmark::internal::Benchmark* benchmark) {
  benchmark->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(kRuns)
      ->ComputeStatistics("p95", percentile95)
      ->ReportAggregatesOnly(true);
}

void BM_RewrittenWithoutImage(benchmark::State& state) { runService(state, Kind::rewritten); }
void BM_RewrittenWithImage(benchmark::State& state) { runService(state, Kind::rewrittenWithImage); }
void BM_RewrittenAfterRenewal(benchmark::State& state) { runService(state, Kind::renewedFirst); }
void BM_DeliveredUnchanged(benchmark::State& state) { runService(state, Kind::unchanged); }

BENCHMARK(BM_RewrittenWithoutImage)->Apply(configure);
BENCHMARK(BM_RewrittenWithImage)->Apply(configure);
BENCHMARK(BM_RewrittenAfterRenewal)->Apply(configure);
BENCHMARK(BM_DeliveredUnchanged)->Apply(configure);

}  // namespace
}  // namespace halvo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  try {
    halvo::setting();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\nRun it inside tests/harness/test-session.sh --tls.\n", error.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
