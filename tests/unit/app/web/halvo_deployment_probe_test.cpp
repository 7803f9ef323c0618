/*
 * Tests the probe that checks whether the production deployment answers like a live one, and the
 * one-time resolution that picks the current origin from that probe. The static cases call
 * acceptsProbeResponse directly with a body, a response head and the URL that answered. The wire
 * cases run probe() over a FakeTransport on a ManualExecutor, so timeouts are checked by advancing
 * virtual time. The resolution cases configure HalvoOrigins through a scratch bundle's Info.json
 * and an environment map, then run DeploymentResolution with probes made from a
 * RecordingTransportFactory. The factory counts requests, which shows whether a probe was asked at
 * all.
 */
#include "app/web/halvo_deployment_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../native/native_api_fixture.h"
#include "app/web/halvo_origins_web.h"
#include "base/manual_executor.h"
#include "base/spawn.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "shared/halvo_origins.h"
#include "support/fake_transport.h"
#include "support/run_task.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Answer;
using test::FakeTransport;
using test::RecordingTransportFactory;
using Kind = TransportError::Kind;

const std::string kProduction = HALVO_PRODUCTION_ORIGIN;
const std::string kDevelopment = HALVO_DEVELOPMENT_ORIGIN;
// The auth hosts are read from HalvoWebOrigins, not written out, so the expected login URLs follow
// that table; false selects production and true selects development.
const std::string kProductionAuthHost = *HalvoWebOrigins::builtInAuth(false).host();
const std::string kDevelopmentAuthHost = *HalvoWebOrigins::builtInAuth(true).host();
// The URL the probe requests, as checked later on the recorded request. The static cases also pass
// it as the URL that answered.
const std::string kProbeUrl = kProduction + "/api/halvo/session";

// Builds the login URL a deployment sends a visitor: https, the auth host of that deployment, the
// path /login and a single unencoded redirectUrl naming that deployment's origin. For example,
// loginUrl(true) pairs the development auth host with the development origin.
std::string loginUrl(bool dev = false) {
  return "https://" + (dev ? kDevelopmentAuthHost : kProductionAuthHost) +
         "/login?redirectUrl=" + (dev ? kDevelopment : kProduction);
}

// What a live deployment tells a visitor who is not signed in.
json visitorAnswer(bool dev = false) {
  // These three members are the ones acceptsProbeResponse requires. Each rejected case below
  // changes exactly one of them.
  return json{{"identity", nullptr}, {"preview", false}, {"loginUrl", loginUrl(dev)}};
}

// Takes the answer by value, so each case changes a fresh copy of the visitor answer and no case
// leaks into another.
json with(json answer, const std::string& key, json value) {
  answer[key] = std::move(value);
  return answer;
}

json without(json answer, const std::string& key) {
  answer.erase(key);
  return answer;
}

// Defaults to what a passing answer needs: status 200 and the media type spelled exactly
// "application/json".
HttpResponseHead jsonHead(int status = 200, std::string mediaType = "application/json") {
  HttpResponseHead head;
  head.status = status;
  head.mediaType = std::move(mediaType);
  return head;
}

// Changes only the ASCII letters a to z, so dots and digits in a host stay as they are.
std::string upperCased(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A coroutine that completes at once with `value`. The tests use it to build probes whose only
// purpose is to show they were never called.
Task<bool> answering(bool value) { co_return value; }

// A factory that the test keeps and the probe shares.
std::shared_ptr<RecordingTransportFactory> makeFactory(ManualExecutor& executor) {
  // A shared_ptr lets the probe hold the factory while the test still reads its records
  // afterwards.
  return std::make_shared<RecordingTransportFactory>(executor);
}

// The visitor answer padded with white space to exactly `size` bytes.
std::string paddedTo(std::size_t size) {
  // Trailing white space keeps the JSON valid, so only the byte count changes. `size` must be at
  // least the dump's length, because the subtraction is unsigned.
  std::string body = visitorAnswer().dump();
  body.append(size - body.size(), ' ');
  return body;
}

TEST(DeploymentProbeAnswer, AcceptsOnlyWhatTheDeploymentTellsAVisitor) {
  const std::string production = kProduction;
  // The rules these cases pin down are as follows. The body may be at most 16,384 bytes. preview
  // must be the boolean false. identity must be present and null. Extra top-level members are
  // allowed. loginUrl must be an absolute https string on the production auth host in its exact
  // case, with no port other than 443, no user, no fragment, and the path exactly /login. Its
  // query must hold exactly one redirectUrl whose decoded value equals the production origin;
  // other query items are allowed.
  const struct {
    const char* name;
    std::string body;
    bool accepted;
  } cases[] = {
      {"the visitor answer", visitorAnswer().dump(), true},
      {"with members of its own", with(visitorAnswer(), "build", "2024.1").dump(), true},
      {"exactly at the cap", paddedTo(16'384), true},
      {"one byte over the cap", paddedTo(16'385), false},
      {"preview the number 0", with(visitorAnswer(), "preview", 0).dump(), false},
      {"preview true", with(visitorAnswer(), "preview", true).dump(), false},
      {"preview the text false", with(visitorAnswer(), "preview", "false").dump(), false},
      {"preview null", with(visitorAnswer(), "preview", nullptr).dump(), false},
      {"no preview", without(visitorAnswer(), "preview").dump(), false},
      {"no identity", without(visitorAnswer(), "identity").dump(), false},
      {"a signed-in identity", with(visitorAnswer(), "identity", json{{"id", "user-1"}}).dump(), false},
      {"no loginUrl", without(visitorAnswer(), "loginUrl").dump(), false},
      {"loginUrl not text", with(visitorAnswer(), "loginUrl", json{{"url", loginUrl()}}).dump(), false},
      {"loginUrl relative", with(visitorAnswer(), "loginUrl", "/login?redirectUrl=" + production).dump(), false},
      {"loginUrl with a fragment", with(visitorAnswer(), "loginUrl", loginUrl() + "#next").dump(), false},
      {"loginUrl with an empty fragment", with(visitorAnswer(), "loginUrl", loginUrl() + "#").dump(), false},
      {"loginUrl over http",
       with(visitorAnswer(), "loginUrl", "http://" + kProductionAuthHost + "/login?redirectUrl=" + production).dump(),
       false},
      {"loginUrl with port 443",
       with(visitorAnswer(), "loginUrl", "https://" + kProductionAuthHost + ":443/login?redirectUrl=" + production)
           .dump(),
       true},
      {"loginUrl with port 8443",
       with(visitorAnswer(), "loginUrl", "https://" + kProductionAuthHost + ":8443/login?redirectUrl=" + production)
           .dump(),
       false},
      {"loginUrl with a user",
       with(visitorAnswer(), "loginUrl", "https://visitor@" + kProductionAuthHost + "/login?redirectUrl=" + production)
           .dump(),
       false},
      {"loginUrl on the development auth host", with(visitorAnswer(), "loginUrl", loginUrl(true)).dump(), false},
      {"loginUrl on a subdomain of the auth host",
       with(visitorAnswer(), "loginUrl", "https://x." + kProductionAuthHost + "/login?redirectUrl=" + production).dump(),
       false},
      {"loginUrl on the auth host in capitals",
       with(visitorAnswer(), "loginUrl", "https://" + upperCased(kProductionAuthHost) + "/login?redirectUrl=" + production)
           .dump(),
       false},
      {"loginUrl path in capitals",
       with(visitorAnswer(), "loginUrl", "https://" + kProductionAuthHost + "/LOGIN?redirectUrl=" + production).dump(),
       false},
      {"loginUrl path with a trailing slash",
       with(visitorAnswer(), "loginUrl", "https://" + kProductionAuthHost + "/login/?redirectUrl=" + production).dump(),
       false},
      {"loginUrl without a query",
       with(visitorAnswer(), "loginUrl", "https://" + kProductionAuthHost + "/login").dump(), false},
      {"a second redirectUrl item",
       with(visitorAnswer(), "loginUrl", loginUrl() + "&redirectUrl=" + production).dump(), false},
      {"a redirectUrl item without a value",
       with(visitorAnswer(), "loginUrl", "https://" + kProductionAuthHost + "/login?redirectUrl").dump(), false},
      {"redirectUrl to the origin with a trailing slash",
       with(visitorAnswer(), "loginUrl", loginUrl() + "/").dump(), false},
      {"redirectUrl to the development origin",
       with(visitorAnswer(), "loginUrl",
            "https://" + kProductionAuthHost + "/login?redirectUrl=" + kDevelopment)
           .dump(),
       false},
      {"redirectUrl percent-encoded, beside other items",
       with(visitorAnswer(), "loginUrl",
            "https://" + kProductionAuthHost + "/login?from=app&redirectUrl=" +
                std::string("https%3A%2F%2F") + production.substr(8) + "&x")
           .dump(),
       true},
      {"an array", json::array({visitorAnswer()}).dump(), false},
      {"not JSON", "{\"identity\":null,", false},
      {"empty", "", false},
  };
  // Each case uses the default head, the probe URL and the production flag, so only the body
  // decides. The name is streamed so that a failure identifies its case.
  for (const auto& c : cases) {
    EXPECT_EQ(HalvoDeploymentProbe::acceptsProbeResponse(c.body, jsonHead(), kProbeUrl, false), c.accepted) << c.name;
  }
}

TEST(DeploymentProbeAnswer, TheHeadAndTheUrlAnsweredMustBeThoseOfTheProbe) {
  const std::string body = visitorAnswer().dump();
  EXPECT_TRUE(HalvoDeploymentProbe::acceptsProbeResponse(body, jsonHead(), kProbeUrl, false));
  // Only status 200 passes; even another 2xx status is refused.
  EXPECT_FALSE(HalvoDeploymentProbe::acceptsProbeResponse(body, jsonHead(201), kProbeUrl, false));
  EXPECT_FALSE(HalvoDeploymentProbe::acceptsProbeResponse(body, jsonHead(200, "text/json"), kProbeUrl, false));
  // The media type is compared exactly, so a change of letter case alone is refused.
  EXPECT_FALSE(HalvoDeploymentProbe::acceptsProbeResponse(body, jsonHead(200, "Application/JSON"), kProbeUrl, false));
  // An answer from where a redirect led.
  EXPECT_FALSE(HalvoDeploymentProbe::acceptsProbeResponse(body, jsonHead(), kProduction + "/api/halvo/session/",
                                                          false));
  // The answering URL must equal the probe URL exactly. Both a trailing slash and the other
  // deployment's origin are refused.
  EXPECT_FALSE(HalvoDeploymentProbe::acceptsProbeResponse(body, jsonHead(), kDevelopment + "/api/halvo/session",
                                                          false));
}

// The dev flag chooses which auth host and origin the loginUrl must name. An answer shaped for one
// deployment fails when judged as the other.
TEST(DeploymentProbeAnswer, EachDeploymentIsJudgedByItsOwnAuthHostAndOrigin) {
  const std::string devUrl = kDevelopment + "/api/halvo/session";
  EXPECT_TRUE(HalvoDeploymentProbe::acceptsProbeResponse(visitorAnswer(true).dump(), jsonHead(), devUrl, true));
  EXPECT_FALSE(HalvoDeploymentProbe::acceptsProbeResponse(visitorAnswer(false).dump(), jsonHead(), devUrl, true));
  EXPECT_FALSE(HalvoDeploymentProbe::acceptsProbeResponse(visitorAnswer(true).dump(), jsonHead(), kProbeUrl, false));
}

// The probe on the wire, in virtual time.
class DeploymentProbeTest : public ::testing::Test {
 protected:
  // Runs the production probe on a transport with the probe's limits that plays `answer`.
  std::optional<bool> probe(Answer answer) {
    // A new wire for each call keeps requests() to this probe alone. The wire is built with the
    // probe's own limits, so the fake enforces the same idle and total deadlines.
    wire = std::make_shared<FakeTransport>(executor, HalvoDeploymentProbe::kTransportLimits);
    wire->enqueue(std::move(answer));
    auto started = test::start(executor, HalvoDeploymentProbe::probe(false, wire));
    // runUntilIdle runs only the work that is already due and does not advance the clock. An
    // answer with a delay therefore leaves the probe unfinished, and the result is nullopt.
    executor.runUntilIdle();
    if (!started.finished()) return std::nullopt;
    return started.outcome().get();
  }

  ManualExecutor executor;
  std::shared_ptr<FakeTransport> wire;
};

TEST_F(DeploymentProbeTest, AsksTheSessionEndpointWithoutCredentials) {
  EXPECT_EQ(probe(Answer::json(200, visitorAnswer().dump())), true);
  ASSERT_EQ(wire->requests().size(), 1u);
  const HttpRequest& request = wire->requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, kProbeUrl);
  // The whole header set is compared for equality, so any extra header, including credentials or
  // cookies, fails this check.
  EXPECT_EQ(request.headers, (HttpHeaders{{"Accept", "application/json"},
                                          {"Cache-Control", "no-store"},
                                          {"User-Agent", "Vantrel-Halvo/1.0"}}));
  // A GET with no body. Together with the exact header set, this is what "without credentials"
  // means here.
  EXPECT_EQ(request.body, std::nullopt);
}

TEST_F(DeploymentProbeTest, EveryOtherAnswerOrFailureIsFalse) {
  const std::string good = visitorAnswer().dump();
  // cancelled records whether the probe stopped reading early. That happens for a redirect, a
  // status other than 200, a wrong media type, and a declared or streamed size past the cap. A
  // body read to its end is not cancelled even when rejected (preview 0), and neither is a
  // transport error.
  const struct {
    const char* name;
    Answer answer;
    bool passed;
    bool cancelled;
  } cases[] = {
      {"the visitor answer in chunks of unknown length", Answer::json(200, good).chunked({good.substr(0, 9), good.substr(9)}),
       true, false},
      {"a redirect to the same answer",
       Answer::empty(302).header("Location", kProduction + "/api/halvo/session/"), false, true},
      {"a server error", Answer::json(503, good), false, true},
      {"a page instead of JSON", Answer::text(200, good, "text/html"), false, true},
      {"declared one byte over the cap", Answer::json(200, paddedTo(16'385)), false, true},
      {"declared exactly at the cap", Answer::json(200, paddedTo(16'384)), true, false},
      {"unknown length running over the cap",
       Answer::json(200).chunked({paddedTo(16'384), std::string(" ")}), false, true},
      {"unknown length ending at the cap", Answer::json(200).chunked({paddedTo(16'000), std::string(384, ' ')}),
       true, false},
      {"preview 0", Answer::json(200, with(visitorAnswer(), "preview", 0).dump()), false, false},
      {"refused connection", Answer::error(Kind::connect), false, false},
      {"a certificate not trusted", Answer::error(Kind::tls), false, false},
      {"the body breaking off", Answer::json(200, good).chunked({good.substr(0, 9), good.substr(9)})
                                    .failAfterChunks(1, Kind::other),
       false, false},
  };
  // Worked limits: 16,000 + 384 bytes in chunks ends exactly at 16,384 and passes, while 16,384 +
  // 1 reaches 16,385 and is cancelled. The 302 case ends false with a single request, so the
  // Location header is never followed.
  for (const auto& c : cases) {
    EXPECT_EQ(probe(c.answer), c.passed) << c.name;
    // Exactly one request per case shows that the probe neither retries nor follows redirects.
    ASSERT_EQ(wire->requests().size(), 1u) << c.name;
    EXPECT_EQ(wire->wasCancelled(0), c.cancelled) << c.name;
  }
}

TEST_F(DeploymentProbeTest, GivesUpAfterFourSecondsWithoutDataAndFiveInAll) {
  const std::string good = visitorAnswer().dump();
  // The idle limit is 4 s and the total limit is 5 s. A head at 3.9 s passes at 3,900 ms, while no
  // head by 4 s ends at 4,000 ms. Chunks at 1.5, 3.0 and 4.5 s never leave a 4 s gap and finish
  // before 5 s. Chunks at 2, 4 and 6 s hit the total deadline at 5,000 ms.
  const struct {
    const char* name;
    Answer answer;
    std::optional<bool> passed;
    Duration endsAfter;
  } cases[] = {
      {"head after 3.9 s", Answer::json(200, good).delay(3900ms), true, 3900ms},
      {"no head for 4 s", Answer::json(200, good).delay(4100ms), false, 4000ms},
      {"chunks 1.5 s apart, done by 4.5 s",
       Answer::json(200).chunked({good.substr(0, 9), good.substr(9, 9), good.substr(18)}).delay(1500ms)
           .delayBetweenChunks(1500ms),
       true, 4500ms},
      {"chunks 2 s apart, running past 5 s",
       Answer::json(200).chunked({good.substr(0, 9), good.substr(9, 9), good.substr(18)}).delay(2000ms)
           .delayBetweenChunks(2000ms),
       false, 5000ms},
  };
  for (const auto& c : cases) {
    // Virtual time keeps running across cases, so the elapsed time is measured from this case's
    // start.
    const Duration start = executor.clock().uptime();
    wire = std::make_shared<FakeTransport>(executor, HalvoDeploymentProbe::kTransportLimits);
    wire->enqueue(c.answer);
    auto started = test::start(executor, HalvoDeploymentProbe::probe(false, wire));
    executor.runUntilIdle();
    // Advancing to 1 ms before the expected end and then by 1 ms more pins the end to exactly
    // endsAfter, neither sooner nor later.
    executor.advance(c.endsAfter - 1ms);
    EXPECT_FALSE(started.finished()) << c.name;
    executor.advance(1ms);
    ASSERT_TRUE(started.finished()) << c.name;
    EXPECT_EQ(started.outcome().get(), c.passed) << c.name;
    EXPECT_EQ(executor.clock().uptime() - start, c.endsAfter) << c.name;
  }
}

TEST_F(DeploymentProbeTest, TheDefaultProbeUsesATransportOfItsOwnAndDropsIt) {
  const auto factory = makeFactory(executor);
  factory->answers.push_back(Answer::json(200, visitorAnswer().dump()));
  // defaultProbe takes the factory, not a transport, so the probe makes its own transport with its
  // own limits.
  const HalvoDeploymentProbe::Probe probe = HalvoDeploymentProbe::defaultProbe(factory);

  Outcome<bool> outcome = test::runTask(executor, probe());

  EXPECT_TRUE(outcome.get());
  ASSERT_EQ(factory->limitsAsked.size(), 1u);
  EXPECT_EQ(factory->limitsAsked[0].idleTimeout, 4s);
  EXPECT_EQ(factory->limitsAsked[0].totalDeadline, 5s);
  ASSERT_EQ(factory->requests.size(), 1u);
  EXPECT_EQ(factory->requests[0].url, kProbeUrl);
  // The factory's record has expired once the task has ended, which shows the probe kept no
  // transport alive after it answered.
  EXPECT_TRUE(factory->made[0].expired());
}

// The one-time settlement of the current origin, with a real native session owner.
class DeploymentResolutionTest : public test::NativeApiFixture {
 protected:
  // The default setup is the dev fallback deployment, the only configuration under which the tests
  // below see a resolution ask the probe.
  DeploymentResolutionTest() { configure(std::string(HalvoOrigins::kDevFallbackDeployment)); }

  // Configures the origin rules as a program with this "HalvoDeployment" and "HALVO_ORIGIN" would be.
  void configure(std::optional<std::string> deployment, std::optional<std::string> originOverride = std::nullopt) {
    const std::filesystem::path bundleDir = scratch.path() / "bundle";
    std::filesystem::create_directories(bundleDir);
    json info = json::object();
    if (deployment) info["HalvoDeployment"] = *deployment;
    std::ofstream(bundleDir / "Info.json") << info.dump();
    auto variables = std::make_shared<MapEnvironment>();
    if (originOverride) variables->set("HALVO_ORIGIN", *originOverride);
    HalvoOrigins::configure(variables, Bundle::load(bundleDir));
  }

  // Every probe comes from the same factory, so its recorded requests add up across calls and the
  // tests can count them.
  HalvoDeploymentProbe::Probe probe() { return HalvoDeploymentProbe::defaultProbe(factory); }

  // Runs one resolution to its end and returns the current origin.
  std::string resolve(Answer answer) {
    factory->answers.push_back(std::move(answer));
    // makeApi runs only on the first call, so a second resolve on the same fixture keeps the same
    // api.
    if (!api) makeApi(/*persists=*/false, /*withClient=*/false);
    const Outcome<void> outcome = test::runTask(executor, resolution.resolve(api, probe()));
    EXPECT_FALSE(outcome.error);
    return HalvoOrigins::current().absoluteString();
  }

  // Runs `resolving` to its end; true when it finished in the turn of the loop it started in, so
  // that nothing queued behind it ran first.
  bool finishesInItsOwnTurn(Task<void> resolving) {
    bool finished = false;
    // When `resolving` completes, the completion marks it finished. The check posted afterwards
    // runs in queue order, so it sees finished only if the resolution completed without
    // suspending.
    spawn(executor, std::move(resolving), [&finished](const Outcome<void>& outcome) {
      EXPECT_FALSE(outcome.error);
      finished = true;
    });
    executor.post([&finished]() { EXPECT_TRUE(finished) << "the work queued behind the resolution ran first"; });
    executor.runUntilIdle();
    return finished;
  }

  // The executor belongs to the base fixture, which is built before this member, so the factory
  // can take it here.
  std::shared_ptr<RecordingTransportFactory> factory = makeFactory(executor);
  DeploymentResolution resolution;
};

TEST_F(DeploymentResolutionTest, APassingProbeSwitchesToProductionAndAnyOtherToDevelopment) {
  // A passing probe gives production after exactly one request.
  EXPECT_EQ(resolve(Answer::json(200, visitorAnswer().dump())), kProduction);
  EXPECT_EQ(factory->requests.size(), 1u);
}

TEST_F(DeploymentResolutionTest, AFailedProbeSwitchesToDevelopment) {
  // Start from the production origin, as a restored record whose session later lapsed would leave.
  ASSERT_TRUE(HalvoOrigins::set(kProduction));
  EXPECT_EQ(resolve(Answer::json(200, with(visitorAnswer(), "preview", 0).dump())), kDevelopment);
  EXPECT_EQ(factory->requests.size(), 1u);
}

// Without the fallback deployment the probe is never asked. No key and another deployment both
// give development, while an origin override wins outright. Each case still finishes in its own
// turn.
TEST_F(DeploymentResolutionTest, WithoutTheFallbackNothingIsAsked) {
  const struct {
    const char* name;
    std::optional<std::string> deployment;
    std::optional<std::string> originOverride;
    std::string origin;
  } cases[] = {
      {"no deployment key", std::nullopt, std::nullopt, kDevelopment},
      {"another deployment", "production", std::nullopt, kDevelopment},
      {"an origin override", std::string(HalvoOrigins::kDevFallbackDeployment), "https://halvo.test:8443",
       "https://halvo.test:8443"},
  };
  for (const auto& c : cases) {
    configure(c.deployment, c.originOverride);
    // A resolution settles only once, so each case needs a new one.
    DeploymentResolution fresh;
    factory->answers.push_back(Answer::json(200, visitorAnswer().dump()));
    makeApi(/*persists=*/false, /*withClient=*/false);
    EXPECT_TRUE(finishesInItsOwnTurn(fresh.resolve(api, probe()))) << c.name;
    EXPECT_EQ(HalvoOrigins::current().absoluteString(), c.origin) << c.name;
    EXPECT_TRUE(factory->requests.empty()) << c.name;
    // The unused answer is dropped so that it cannot serve the next case.
    factory->answers.clear();
  }
}

// The session record stored in the keychain names its origin, and makeApi restores both the
// session and that origin. The queued answer would move to the other origin: a connect error gives
// development, and a passing answer gives production.
TEST_F(DeploymentResolutionTest, ARestoredSessionKeepsItsOrigin) {
  for (const std::string& origin : {kProduction, kDevelopment}) {
    configure(std::string(HalvoOrigins::kDevFallbackDeployment));
    keychain->put(test::sessionItem(), NativeAPI::Record{origin, plainSession()}.encode());
    makeApi();
    ASSERT_TRUE(api->session.get()) << origin;
    ASSERT_EQ(HalvoOrigins::current().absoluteString(), origin);

    // The answer would switch to the other origin, were it asked for.
    factory->answers.push_back(origin == kProduction ? Answer::error(Kind::connect)
                                                    : Answer::json(200, visitorAnswer().dump()));
    DeploymentResolution fresh;
    EXPECT_TRUE(finishesInItsOwnTurn(fresh.resolve(api, probe()))) << origin;
    EXPECT_EQ(HalvoOrigins::current().absoluteString(), origin);
    EXPECT_TRUE(factory->requests.empty()) << origin;
    // Settled for good: once the session is gone, a later call still asks nothing.
    api->resetSession();
    EXPECT_TRUE(finishesInItsOwnTurn(fresh.resolve(api, probe()))) << origin;
    EXPECT_EQ(HalvoOrigins::current().absoluteString(), origin);
    EXPECT_TRUE(factory->requests.empty()) << origin;
    factory->answers.clear();
  }
}

TEST_F(DeploymentResolutionTest, ASessionInstalledWhileTheProbeRunsKeepsTheOriginUnchanged) {
  // The passing answer arrives after 2 s, leaving time to install a session while the probe is in
  // flight.
  factory->answers.push_back(Answer::json(200, visitorAnswer().dump()).delay(2s));
  makeApi(/*persists=*/false, /*withClient=*/false);
  auto started = test::start(executor, resolution.resolve(api, probe()));
  executor.runUntilIdle();
  ASSERT_EQ(factory->requests.size(), 1u);

  api->install(plainSession(), /*previewConsent=*/false);
  // The answer arrives after the session is installed. The origin stays at the fixture's
  // development default even though the probe passed.
  executor.advance(2s);

  ASSERT_TRUE(started.finished());
  EXPECT_FALSE(started.outcome().error);
  // The passing answer would have switched to production.
  EXPECT_EQ(HalvoOrigins::current().absoluteString(), kDevelopment);
}

TEST_F(DeploymentResolutionTest, LaterCallersShareTheFirstRun) {
  factory->answers.push_back(Answer::json(200, visitorAnswer().dump()).delay(1s));
  makeApi(/*persists=*/false, /*withClient=*/false);
  bool otherProbeAsked = false;
  // A probe that would fail. otherProbeAsked shows whether a second caller's probe ever ran.
  const HalvoDeploymentProbe::Probe other = [&otherProbeAsked]() -> Task<bool> {
    otherProbeAsked = true;
    return answering(false);
  };

  auto first = test::start(executor, resolution.resolve(api, probe()));
  auto during = test::start(executor, resolution.resolve(api, other));
  // Both callers wait on the first run's answer, which is delayed by 1 s, so neither has finished
  // yet.
  executor.runUntilIdle();
  EXPECT_FALSE(first.finished());
  EXPECT_FALSE(during.finished());

  // Once the delayed answer arrives, both callers finish together with production. The second
  // caller's probe was never used.
  executor.advance(1s);
  ASSERT_TRUE(first.finished());
  ASSERT_TRUE(during.finished());
  EXPECT_EQ(HalvoOrigins::current().absoluteString(), kProduction);

  // Once it has settled, a later call with a probe that would fail changes nothing.
  const Outcome<void> after = test::runTask(executor, resolution.resolve(api, other));
  EXPECT_FALSE(after.error);
  EXPECT_EQ(HalvoOrigins::current().absoluteString(), kProduction);
  EXPECT_EQ(factory->requests.size(), 1u);
  EXPECT_FALSE(otherProbeAsked);
}

TEST_F(DeploymentResolutionTest, TheProcessResolvesOnce) {
  makeApi(/*persists=*/false, /*withClient=*/false);
  factory->answers.push_back(Answer::json(200, visitorAnswer().dump()));
  // resolveDeployment resolves through a single resolution shared across calls. The first call
  // probes and sets production.
  ASSERT_FALSE(test::runTask(executor, HalvoDeploymentProbe::resolveDeployment(api, probe())).error);
  EXPECT_EQ(HalvoOrigins::current().absoluteString(), kProduction);

  bool asked = false;
  const HalvoDeploymentProbe::Probe other = [&asked]() -> Task<bool> {
    asked = true;
    return answering(false);
  };
  // A second call with a failing probe neither asks it nor changes the origin, and the request
  // count stays at one.
  ASSERT_FALSE(test::runTask(executor, HalvoDeploymentProbe::resolveDeployment(api, other)).error);
  EXPECT_EQ(HalvoOrigins::current().absoluteString(), kProduction);
  EXPECT_FALSE(asked);
  EXPECT_EQ(factory->requests.size(), 1u);
}

}  // namespace
}  // namespace halvo
