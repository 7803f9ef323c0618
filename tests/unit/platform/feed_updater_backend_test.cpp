/*
 * Tests the feed updater at four levels: SoftwareVersion parsing and ordering, the Configuration
 * read from a bundle's Info.json, a single feed check run against a FakeTransport, and the backend
 * that presents results and keeps the automatic-check choice in user defaults. Work runs on a
 * ManualExecutor and only moves forward when a test drives it through runTask, runUntilIdle or
 * advance, so every result is read after driving. FeedCheckTest makes a fresh transport for each
 * check. FeedUpdaterBackendTest shares one transport factory, presenter and defaults store across
 * backends, so that each new backend stands for one launch.
 */
#include "platform/feed_updater_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/manual_executor.h"
#include "scratch_directory.h"
#include "support/fake_transport.h"
#include "support/memory_user_defaults.h"
#include "support/recording_update_presenter.h"
#include "support/run_task.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Answer;
using test::FakeTransport;
using test::RecordingTransportFactory;
using Kind = FeedUpdaterBackend::Found::Kind;

constexpr const char* kFeedUrl = "https://updates.halvo.test/linux/feed.json";
constexpr const char* kPage = "https://halvo.test/download/linux";

SoftwareVersion version(const std::string& text) {
  // An unparsable text fails the test, but version "0" is still returned so the caller can go on
  // to its other checks.
  const std::optional<SoftwareVersion> parsed = SoftwareVersion::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : *SoftwareVersion::parse("0");
}

std::string feed(const std::string& feedVersion, const std::string& page = kPage) {
  // A feed holds just the two members a check reads, version and url; the page defaults to kPage.
  return json{{"version", feedVersion}, {"url", page}}.dump();
}

TEST(SoftwareVersion, ComparesNumericComponents) {
  const struct {
    const char* older;
    const char* newer;
  } ordered[] = {
      {"1.9", "1.10"}, {"1.2.3", "1.2.4"}, {"1.99.99", "2"}, {"0.1.0", "0.1.0.1"}, {"9", "10"},
      {"999999999999999998", "999999999999999999"},
  };
  for (const auto& c : ordered) {
    EXPECT_LT(version(c.older), version(c.newer)) << c.older << " < " << c.newer;
    EXPECT_GT(version(c.newer), version(c.older)) << c.newer << " > " << c.older;
  }
  const struct {
    const char* a;
    const char* b;
  } equal[] = {{"1.2", "1.2.0"}, {"01.2", "1.2"}, {"1.0.0.0", "1"}, {"0", "0.0"}};
  for (const auto& c : equal) EXPECT_EQ(version(c.a), version(c.b)) << c.a << " == " << c.b;
}

TEST(SoftwareVersion, RefusesWhatIsNotDigitsAndDots) {
  // Only runs of ASCII digits joined by single dots are accepted: no empty component, sign, space,
  // comma or letter.
  for (const char* text : {"", ".", "1.", ".1", "1..2", "1.2-beta", "v1.2", " 1.2", "1.2 ", "+1", "-1", "1,2", "1.2a",
                           "\xef\xbc\x91", "1234567890123456789"}) {
    EXPECT_FALSE(SoftwareVersion::parse(text)) << text;
  }
  // Eighteen digits parse while the nineteen-digit text above is refused, so a component may hold
  // 18 digits at most.
  EXPECT_TRUE(SoftwareVersion::parse("123456789012345678"));
}

// A configuration needs both an https feed URL with a host and a plain numeric version; any other
// shape of either key yields none.
TEST(FeedUpdaterConfiguration, NeedsAnHttpsFeedAndAReadableVersion) {
  const struct {
    const char* name;
    json info;
    bool usable;
  } cases[] = {
      {"https feed and version", {{"HalvoUpdateFeedURL", kFeedUrl}, {"CFBundleShortVersionString", "1.4.2"}}, true},
      {"no feed", {{"CFBundleShortVersionString", "1.4.2"}}, false},
      {"an http feed",
       {{"HalvoUpdateFeedURL", "http://updates.halvo.test/feed.json"}, {"CFBundleShortVersionString", "1.4.2"}},
       false},
      {"a feed without a host", {{"HalvoUpdateFeedURL", "https:///feed.json"}, {"CFBundleShortVersionString", "1"}},
       false},
      {"a feed that is no URL", {{"HalvoUpdateFeedURL", "updates feed"}, {"CFBundleShortVersionString", "1"}}, false},
      {"a feed that is no text", {{"HalvoUpdateFeedURL", true}, {"CFBundleShortVersionString", "1"}}, false},
      {"no version", {{"HalvoUpdateFeedURL", kFeedUrl}}, false},
      {"a version with a suffix", {{"HalvoUpdateFeedURL", kFeedUrl}, {"CFBundleShortVersionString", "1.4-dev"}},
       false},
  };
  for (const auto& c : cases) {
    const test::ScratchDirectory bundleDir;
    // The temporary stream is flushed and closed at the end of this statement, before load reads
    // the file.
    std::ofstream(bundleDir.path() / "Info.json") << c.info.dump();
    const auto configuration = FeedUpdaterBackend::Configuration::from(Bundle::load(bundleDir.path()));
    EXPECT_EQ(configuration.has_value(), c.usable) << c.name;
    if (configuration) {
      // Only the first case is usable, so the expected feed and version are those of that case.
      EXPECT_EQ(configuration->feed.absoluteString(), kFeedUrl);
      EXPECT_EQ(configuration->currentVersion.text(), "1.4.2");
    }
  }
}

class FeedCheckTest : public ::testing::Test {
 protected:
  // Each call makes a new transport with the backend's own limits, so requests and cancellations
  // from earlier calls never reach the checks that follow.
  FeedUpdaterBackend::Found check(Answer answer, const std::string& current = "1.4.2") {
    wire = std::make_shared<FakeTransport>(executor, FeedUpdaterBackend::kTransportLimits);
    wire->enqueue(std::move(answer));
    const Outcome<FeedUpdaterBackend::Found> outcome =
        test::runTask(executor, FeedUpdaterBackend::check(*Url::parse(kFeedUrl), version(current), wire));
    // A failed check is reported in Found's kind, never as a task error.
    EXPECT_FALSE(outcome.error);
    // A missing value becomes a default Found, so the kind checks fail cleanly instead of the test
    // crashing.
    return outcome.value.value_or(FeedUpdaterBackend::Found{});
  }

  ManualExecutor executor;
  std::shared_ptr<FakeTransport> wire;
};

TEST_F(FeedCheckTest, FetchesTheFeedAsJson) {
  check(Answer::json(200, feed("1.4.2")));
  ASSERT_EQ(wire->requests().size(), 1u);
  const HttpRequest& request = wire->requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, kFeedUrl);
  // The headers are compared whole, so the request carries exactly these two: JSON only, and no
  // cached answer.
  EXPECT_EQ(request.headers, (HttpHeaders{{"Accept", "application/json"}, {"Cache-Control", "no-store"}}));
  EXPECT_EQ(request.body, std::nullopt);
}

// A check is newer only with status 200, a JSON content type, an object whose version is a string
// that parses, an absolute https url, and a version above the running one. An equal or lower
// version is current. Any other shape fails, even with an older version, so the url is checked
// before the versions are compared. A redirect is not followed.
TEST_F(FeedCheckTest, ComparesTheFeedWithTheRunningVersion) {
  const struct {
    const char* name;
    Answer answer;
    Kind kind;
  } cases[] = {
      {"newer", Answer::json(200, feed("1.10")), Kind::newer},
      {"newer, with members of its own", Answer::json(200, json{{"version", "2.0"}, {"url", kPage}, {"notes", "x"}}.dump()),
       Kind::newer},
      {"the same", Answer::json(200, feed("1.4.2")), Kind::current},
      {"the same, written shorter", Answer::json(200, feed("1.4.2.0")), Kind::current},
      {"older", Answer::json(200, feed("1.3.9")), Kind::current},
      {"not JSON", Answer::json(200, "{\"version\":"), Kind::failed},
      {"an array", Answer::json(200, json::array({json::parse(feed("2.0"))}).dump()), Kind::failed},
      {"no version", Answer::json(200, json{{"url", kPage}}.dump()), Kind::failed},
      {"a version that is a number", Answer::json(200, json{{"version", 2}, {"url", kPage}}.dump()), Kind::failed},
      {"a version with a suffix", Answer::json(200, feed("2.0-rc1")), Kind::failed},
      {"no url", Answer::json(200, json{{"version", "2.0"}}.dump()), Kind::failed},
      {"an http url", Answer::json(200, feed("2.0", "http://halvo.test/download")), Kind::failed},
      {"a script url", Answer::json(200, feed("2.0", "javascript:alert(1)")), Kind::failed},
      {"a file url", Answer::json(200, feed("2.0", "file:///tmp/halvo.deb")), Kind::failed},
      {"a relative url", Answer::json(200, feed("2.0", "/download")), Kind::failed},
      {"an older version with an http url", Answer::json(200, feed("1.0", "http://halvo.test/")), Kind::failed},
      {"not found", Answer::json(404, feed("2.0")), Kind::failed},
      {"a page instead of JSON", Answer::text(200, feed("2.0"), "text/html"), Kind::failed},
      {"a redirect", Answer::empty(301).header("Location", "https://elsewhere.test/feed.json"), Kind::failed},
      {"no connection", Answer::error(TransportError::Kind::connect), Kind::failed},
      {"a certificate not trusted", Answer::error(TransportError::Kind::tls), Kind::failed},
  };
  for (const auto& c : cases) {
    const FeedUpdaterBackend::Found found = check(c.answer);
    EXPECT_EQ(found.kind, c.kind) << c.name;
    // Only a newer result carries a page and a version; every other kind carries neither.
    if (c.kind == Kind::newer) {
      EXPECT_EQ(found.page->absoluteString(), kPage) << c.name;
    } else {
      EXPECT_FALSE(found.version) << c.name;
      EXPECT_FALSE(found.page) << c.name;
    }
  }
  // version keeps the feed's own text as written.
  EXPECT_EQ(check(Answer::json(200, feed("1.10"))).version, "1.10");
}

// The cap is 65,536 bytes and inclusive. A declared length over it fails at once, and a chunked
// body fails as soon as the running total passes it: 65,000 + 536 is exactly the cap, and one more
// byte makes 65,537.
TEST_F(FeedCheckTest, ReadsNoMoreThan64KiB) {
  // A valid newer feed padded with white space to the size asked for.
  const auto padded = [](std::size_t size) {
    std::string body = feed("2.0");
    // The padding comes after the closing brace, so the body stays valid JSON; size must be at
    // least the feed's length.
    body.append(size - body.size(), ' ');
    return body;
  };
  const struct {
    const char* name;
    Answer answer;
    Kind kind;
    bool cancelled;
  } cases[] = {
      {"declared at the cap", Answer::json(200, padded(65'536)), Kind::newer, false},
      {"declared over the cap", Answer::json(200, padded(65'537)), Kind::failed, true},
      {"unknown length at the cap", Answer::json(200).chunked({padded(65'000), std::string(536, ' ')}), Kind::newer,
       false},
      {"unknown length over the cap",
       Answer::json(200).chunked({padded(65'000), std::string(536, ' '), std::string(" ")}), Kind::failed, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.answer).kind, c.kind) << c.name;
    // The transfer is cancelled only when the cap is passed, never when the body fits.
    EXPECT_EQ(wire->wasCancelled(0), c.cancelled) << c.name;
  }
}

class FeedUpdaterBackendTest : public ::testing::Test {
 protected:
  // A backend of one launch; launches share the user defaults.
  std::shared_ptr<FeedUpdaterBackend> makeBackend() {
    // The Configuration is built directly, so these tests do not depend on any Info.json.
    return FeedUpdaterBackend::make(
        executor, FeedUpdaterBackend::Configuration{*Url::parse(kFeedUrl), version("1.4.2")},
        FeedUpdaterBackend::Collaborators{
            .transports = factory,
            .presenter = presenter,
            .automaticChecks = FeedUpdaterBackend::AutomaticChecksSetting::keptIn(defaults),
        });
  }

  ManualExecutor executor;
  // The factory hands each new transport the next queued answer and records the requests, limits
  // and transports it made.
  std::shared_ptr<RecordingTransportFactory> factory = std::make_shared<RecordingTransportFactory>(executor);
  std::shared_ptr<test::RecordingUpdatePresenter> presenter = std::make_shared<test::RecordingUpdatePresenter>();
  std::shared_ptr<test::MemoryUserDefaults> defaults = std::make_shared<test::MemoryUserDefaults>();
};

// A check the user asks for reports every outcome; a background check shows only an update. Each
// case runs both ways on a new backend, and one answer is queued for each run because each check
// uses up one.
TEST_F(FeedUpdaterBackendTest, TheUserHearsWhatEveryCheckFoundTheBackgroundOnlyOfAnUpdate) {
  const struct {
    const char* name;
    Answer answer;
    std::vector<std::string> userSees;
    std::vector<std::string> backgroundShows;
  } cases[] = {
      {"newer", Answer::json(200, feed("1.5")), {"update 1.5 at " + std::string(kPage)},
       {"update 1.5 at " + std::string(kPage)}},
      {"the same", Answer::json(200, feed("1.4.2")), {"up to date 1.4.2"}, {}},
      {"unreadable", Answer::json(200, "<html>"), {"check failed"}, {}},
      {"unreachable", Answer::error(TransportError::Kind::connect), {"check failed"}, {}},
  };
  for (const auto& c : cases) {
    for (const bool userInitiated : {true, false}) {
      presenter->shown.clear();
      factory->answers.push_back(c.answer);
      const auto backend = makeBackend();
      if (userInitiated) {
        backend->checkForUpdates();
      } else {
        backend->checkForUpdatesInBackground();
      }
      executor.runUntilIdle();
      EXPECT_EQ(presenter->shown, userInitiated ? c.userSees : c.backgroundShows)
          << c.name << (userInitiated ? ", asked by the user" : ", in the background");
    }
  }
  for (const auto& limits : factory->limitsAsked) {
    // Every transport the backend asked for had a 10-second idle timeout and a 30-second overall
    // deadline.
    EXPECT_EQ(limits.idleTimeout, 10s);
    EXPECT_EQ(limits.totalDeadline, 30s);
  }
  // Each backend is dropped at the end of its pass, and no transport it made outlives it.
  for (const auto& transport : factory->made) EXPECT_TRUE(transport.expired());
}

TEST_F(FeedUpdaterBackendTest, RunsOneCheckAtATime) {
  // The first answer is held back two seconds, so the background check is still running when the
  // user asks.
  factory->answers.push_back(Answer::json(200, feed("1.5")).delay(2s));
  factory->answers.push_back(Answer::json(200, feed("1.4.2")));
  const auto backend = makeBackend();
  std::vector<bool> canCheck;
  // Subscribing reports the current value at once, which is the leading true below.
  const Subscription watching = backend->observeCanCheck([&canCheck](bool value) { canCheck.push_back(value); });

  backend->checkForUpdatesInBackground();
  backend->checkForUpdates();
  executor.runUntilIdle();
  EXPECT_EQ(canCheck, (std::vector<bool>{true, false}));
  // The user's check made while another runs is dropped rather than queued, so only one request
  // went out and the second answer waits.
  EXPECT_EQ(factory->requests.size(), 1u);

  executor.advance(2s);
  EXPECT_EQ(canCheck, (std::vector<bool>{true, false, true}));
  // The delayed answer arrives, the flag turns back to true, and only the background check's
  // update is shown.
  EXPECT_EQ(presenter->shown, (std::vector<std::string>{"update 1.5 at " + std::string(kPage)}));

  // Once it is over, the next check goes out.
  backend->checkForUpdates();
  executor.runUntilIdle();
  EXPECT_EQ(factory->requests.size(), 2u);
  EXPECT_EQ(presenter->shown.back(), "up to date 1.4.2");
}

// Until the user chooses, automatic checks are on and nothing is stored. A change is reported and
// stored as "true" or "false", the next backend starts from the stored text, and a stored value
// that is not a Boolean counts as no choice.
TEST_F(FeedUpdaterBackendTest, TheAutomaticCheckChoiceIsObservedAndKeptForTheNextLaunch) {
  const std::string key = "halvo.automaticallyChecksForUpdates";
  // Until the user chooses, a build with a feed checks at launch.
  std::vector<bool> seen;
  auto backend = makeBackend();
  Subscription watching = backend->observeAutomaticallyChecks([&seen](bool value) { seen.push_back(value); });
  EXPECT_EQ(seen, (std::vector<bool>{true}));
  EXPECT_TRUE(defaults->values.empty());

  backend->setAutomaticallyChecks(false);
  // Setting the same value again is neither reported nor stored a second time.
  backend->setAutomaticallyChecks(false);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_EQ(defaults->values, (std::map<std::string, std::string, std::less<>>{{key, "false"}}));

  // The next launch starts from the choice that was kept.
  seen.clear();
  backend = makeBackend();
  watching = backend->observeAutomaticallyChecks([&seen](bool value) { seen.push_back(value); });
  EXPECT_EQ(seen, (std::vector<bool>{false}));
  backend->setAutomaticallyChecks(true);
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
  // Turning checks back on overwrites the stored "false" rather than erasing it.
  EXPECT_EQ(defaults->values.at(key), "true");

  // A value that is no Boolean counts as no choice.
  defaults->values[key] = "YES";
  seen.clear();
  backend = makeBackend();
  watching = backend->observeAutomaticallyChecks([&seen](bool value) { seen.push_back(value); });
  EXPECT_EQ(seen, (std::vector<bool>{true}));

  // Switching checks nothing by itself.
  executor.runUntilIdle();
  EXPECT_TRUE(factory->requests.empty());
}

}  // namespace
}  // namespace halvo
