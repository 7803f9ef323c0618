/*
 * Tests HalvoUpdater against a ScriptedBackend. It covers reading the updates switch from a
 * bundle's Info.json, mirroring the backend's canCheck and automaticallyChecks flags, the single
 * background check at launch, the user's check, builds with updates off, backendFor and the
 * process-wide shared updater. The backend records each request as text in calls, so tests compare
 * that list in order. Its flags are Published values the tests set directly; the updater learns of
 * them through the observe methods.
 */
#include "app/shell/halvo_updater.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../platform/scratch_directory.h"
#include "platform/bundle.h"

namespace halvo {
namespace {

// A backend whose flags the test moves by hand, and which records what it was asked to do.
class ScriptedBackend final : public UpdaterBackend {
 public:
  // The current value is delivered before subscribing, so an updater made after the flags are set
  // sees them immediately, without waiting for a change.
  Subscription observeCanCheck(Observer observer) override {
    observer(canCheck.get());
    return canCheck.subscribe(std::move(observer));
  }
  Subscription observeAutomaticallyChecks(Observer observer) override {
    observer(automaticallyChecks.get());
    return automaticallyChecks.subscribe(std::move(observer));
  }
  void setAutomaticallyChecks(bool value) override {
    // The request is recorded before the flag changes, so calls shows it even when the value is
    // already the one asked for.
    calls.push_back(value ? "automatic on" : "automatic off");
    automaticallyChecks = value;
  }
  void checkForUpdates() override { calls.push_back("check"); }
  void checkForUpdatesInBackground() override { calls.push_back("background check"); }

  Published<bool> canCheck{true};
  Published<bool> automaticallyChecks{true};
  std::vector<std::string> calls;
};

// Only the exact string "YES" enables updates; lowercase, "1", a number, a boolean, a trailing
// space, null or a missing key all leave them off.
TEST(HalvoUpdater, UpdatesAreOnOnlyForTheTextYes) {
  const struct {
    const char* info;
    bool enabled;
  } cases[] = {
      {R"({"HalvoUpdatesEnabled":"YES"})", true},
      {R"({"HalvoUpdatesEnabled":"yes"})", false},
      {R"({"HalvoUpdatesEnabled":"1"})", false},
      {R"({"HalvoUpdatesEnabled":1})", false},
      {R"({"HalvoUpdatesEnabled":true})", false},
      {R"({"HalvoUpdatesEnabled":"YES "})", false},
      {R"({"HalvoUpdatesEnabled":null})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    // Each case writes its own Info.json into a fresh scratch directory and loads that directory
    // as the bundle.
    const test::ScratchDirectory bundleDir;
    std::ofstream(bundleDir.path() / "Info.json") << c.info;
    EXPECT_EQ(HalvoUpdater::updatesEnabled(Bundle::load(bundleDir.path())), c.enabled) << c.info;
  }
}

TEST(HalvoUpdater, MirrorsTheBackendsFlagsFromTheStart) {
  const auto backend = std::make_shared<ScriptedBackend>();
  backend->canCheck = true;
  backend->automaticallyChecks = false;
  const auto updater = HalvoUpdater::make(true, backend);
  EXPECT_TRUE(updater->canCheck.get());
  EXPECT_FALSE(updater->automaticallyChecks.get());

  std::vector<bool> seen;
  // The subscription lives in watching for the rest of the test; both flips of the backend flag
  // reach it in order.
  const Subscription watching = updater->canCheck.subscribe([&seen](bool value) { seen.push_back(value); });
  backend->canCheck = false;
  backend->canCheck = true;
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));

  // The setter reaches the backend, and the updater's own flag then follows the backend's
  // published change.
  updater->setAutomaticallyChecks(true);
  EXPECT_TRUE(updater->automaticallyChecks.get());
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"automatic on"}));
}

TEST(HalvoUpdater, ChecksOnceAtLaunch) {
  const auto backend = std::make_shared<ScriptedBackend>();
  const auto updater = HalvoUpdater::make(true, backend);

  updater->checkOnLaunch();
  EXPECT_TRUE(updater->checkedOnLaunch());
  // Once checkedOnLaunch is true a second launch call does nothing, so only one background check
  // is recorded.
  updater->checkOnLaunch();
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"background check"}));

  // The user can still check whenever a check can start.
  updater->checkForUpdates();
  updater->checkForUpdates();
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"background check", "check", "check"}));
}

TEST(HalvoUpdater, TheLaunchCheckWaitsForAutomaticChecksAndForACheckToBePossible) {
  const struct {
    const char* name;
    bool canCheck;
    bool automaticallyChecks;
  } blocked[] = {
      {"automatic checks off", true, false},
      {"no check can start", false, true},
  };
  for (const auto& c : blocked) {
    const auto backend = std::make_shared<ScriptedBackend>();
    backend->canCheck = c.canCheck;
    backend->automaticallyChecks = c.automaticallyChecks;
    const auto updater = HalvoUpdater::make(true, backend);

    updater->checkOnLaunch();
    EXPECT_FALSE(updater->checkedOnLaunch()) << c.name;
    EXPECT_TRUE(backend->calls.empty()) << c.name;

    // A later call, once the backend allows it, still makes the one check.
    backend->canCheck = true;
    backend->automaticallyChecks = true;
    // Two calls after unblocking still give one background check, because the first sets
    // checkedOnLaunch.
    updater->checkOnLaunch();
    updater->checkOnLaunch();
    EXPECT_TRUE(updater->checkedOnLaunch()) << c.name;
    EXPECT_EQ(backend->calls, (std::vector<std::string>{"background check"})) << c.name;
  }
}

TEST(HalvoUpdater, TheUserCheckNeedsACheckToBePossible) {
  const auto backend = std::make_shared<ScriptedBackend>();
  backend->canCheck = false;
  const auto updater = HalvoUpdater::make(true, backend);
  // With canCheck false the user's check never reaches the backend.
  updater->checkForUpdates();
  EXPECT_TRUE(backend->calls.empty());
}

TEST(HalvoUpdater, WithUpdatesOffNothingReachesTheBackend) {
  // Whatever the backend reports, a build with updates off neither checks nor switches.
  const auto backend = std::make_shared<ScriptedBackend>();
  const auto updater = HalvoUpdater::make(false, backend);
  updater->checkOnLaunch();
  updater->checkForUpdates();
  updater->setAutomaticallyChecks(false);
  EXPECT_TRUE(backend->calls.empty());
  EXPECT_FALSE(updater->checkedOnLaunch());
  EXPECT_FALSE(updater->enabled());
}

TEST(HalvoUpdater, ABuildWithUpdatesOffGetsABackendThatNeverChecks) {
  int made = 0;
  const auto makeBackend = [&made]() -> std::shared_ptr<UpdaterBackend> {
    ++made;
    return std::make_shared<ScriptedBackend>();
  };
  for (const bool enabled : {false, true}) {
    // backendFor with updates off never calls the maker (made ends at 1 across both values), and
    // its backend reports both flags false. With updates on, the made backend's flags default to
    // true.
    const auto updater = HalvoUpdater::make(enabled, HalvoUpdater::backendFor(enabled, makeBackend));
    EXPECT_EQ(updater->canCheck.get(), enabled);
    EXPECT_EQ(updater->automaticallyChecks.get(), enabled);
  }
  EXPECT_EQ(made, 1);

  // Updates on without a usable feed: the maker has no backend to give.
  const auto updater = HalvoUpdater::make(true, HalvoUpdater::backendFor(true, []() { return nullptr; }));
  updater->checkOnLaunch();
  updater->checkForUpdates();
  EXPECT_FALSE(updater->canCheck.get());
  EXPECT_FALSE(updater->checkedOnLaunch());
}

TEST(HalvoUpdater, TheProcessHasOneUpdaterMadeOnFirstUse) {
  // Before installShared, asking for the shared updater throws. The counter is static so a lambda
  // without captures can reach it.
  EXPECT_THROW(HalvoUpdater::shared(), std::logic_error);
  static int made = 0;
  HalvoUpdater::installShared([]() {
    ++made;
    return HalvoUpdater::make(false, std::make_shared<NullUpdaterBackend>());
  });
  // Installing does not build the updater; the first shared() call does, later calls return that
  // same one, and a second install throws.
  EXPECT_EQ(made, 0);
  const auto first = HalvoUpdater::shared();
  EXPECT_EQ(HalvoUpdater::shared(), first);
  EXPECT_EQ(made, 1);
  EXPECT_THROW(HalvoUpdater::installShared([]() { return nullptr; }), std::logic_error);
}

}  // namespace
}  // namespace halvo
