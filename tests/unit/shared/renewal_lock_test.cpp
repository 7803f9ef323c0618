/*
 * Checks InstallationRenewalStore::withLock, which takes a lock on a file under XDG_RUNTIME_DIR
 * and the application group, runs a body task while holding it, then releases it. The tasks run on
 * a ManualExecutor whose virtual clock the tests advance, so the waiter's retries, at most 25 ms
 * apart, and its give-up as busy at 10 s can be timed exactly. Open descriptors are counted
 * through /proc/self/fd to show that cancellation, a throwing body and a destroyed executor each
 * release the lock. Missing lock locations and unusable lock paths must fail as storage without
 * running the body.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../platform/scratch_directory.h"
#include "base/manual_executor.h"
#include "base/sleep.h"
#include "base/suspend.h"
#include "shared/installation_renewal_store.h"
#include "support/memory_keychain.h"
#include "support/run_task.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::start;

// Used both as the configured application group and as the directory name in the expected lock
// path.
constexpr const char* kGroup = "group.com.example.Host";

std::size_t openDescriptors() {
  std::size_t count = 0;
  // Each entry is one open descriptor of this process. The iterator's own descriptor is counted in
  // every reading alike, so differences between readings stay exact.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

template <class T>
std::optional<RenewalFailure> failureOf(test::Started<T>& started) {
  try {
    started.outcome().get();
  } catch (const RenewalFailure& failure) {
    return failure;
  } catch (...) {
    ADD_FAILURE() << "another error than RenewalFailure";
  }
  return std::nullopt;
}

struct Events {
  std::vector<std::string> lines;
  void add(const ManualExecutor& executor, const std::string& what) {
    // Tags each line with the virtual uptime in milliseconds, as in "first ends@3010", so order
    // and timing are checked in one comparison.
    lines.push_back(what + "@" + std::to_string(executor.clock().uptime().count()));
  }
};

// A body that holds the lock for `duration` of virtual time and answers `value`.
Task<int> holdFor(const ManualExecutor* executor, std::shared_ptr<Events> events, std::string name,
                  Duration duration, int value) {
  events->add(*executor, name + " runs");
  co_await sleep(duration);
  events->add(*executor, name + " ends");
  co_return value;
}

// A day of virtual time, far longer than any test advances, so the lock stays held.
Task<void> holdForever() { co_await sleep(std::chrono::hours(24)); }

Task<void> mark(std::shared_ptr<bool> ran) {
  *ran = true;
  co_return;
}

struct BodyError {
  std::string detail;
};

Task<int> fail(std::string detail) {
  // Yields once, so the throw comes after the body has started under the lock and suspended, not
  // while the task is made.
  co_await yieldNow();
  throw BodyError{std::move(detail)};
}

class RenewalLockTest : public ::testing::Test {
 protected:
  // The runtime directory is made owner-only and set as XDG_RUNTIME_DIR before any test takes the
  // lock.
  RenewalLockTest() {
    fs::create_directory(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
    environment.set("XDG_RUNTIME_DIR", runtime().string());
  }

  fs::path runtime() const { return scratch.path() / "run"; }
  // The path withLock is expected to lock: the runtime directory, then the group, then the lock
  // file's name.
  fs::path lockFile() const { return runtime() / kGroup / "halvo-renewal.lock"; }

  std::function<Task<void>()> marking(std::shared_ptr<bool> ran) {
    return [ran]() { return mark(ran); };
  }

  // Takes the lock and keeps it until the executor is destroyed or the day is over.
  test::Started<void> holder(ManualExecutor& on) {
    auto started = start(on, store.withLock<void>([]() { return holdForever(); }));
    // Lets the holder take the lock and reach its sleep before the caller starts anything that
    // competes.
    on.runUntilIdle();
    return started;
  }

  test::ScratchDirectory scratch;
  MapEnvironment environment;
  test::MemoryKeychain keychain;
  // The last argument is a predicate on a string that answers true for every input.
  InstallationRenewalStore store{
      keychain, environment,
      InstallationRenewalStore::Configuration{
          .hostBundleId = "com.example.Host", .keychainGroup = "com.example.shared", .appGroup = kGroup},
      [](std::string_view) { return true; }};
  // Declared last, so it is destroyed first, ending any task still holding the lock before the
  // store and the scratch directory go.
  ManualExecutor executor;
};

TEST_F(RenewalLockTest, ASecondTakerWaitsAndRunsAfterTheFirstReleases) {
  auto events = std::make_shared<Events>();
  auto first =
      start(executor,
            store.withLock<int>([&, events]() { return holdFor(&executor, events, "first", 3010ms, 1); }));
  auto second = start(
      executor, store.withLock<int>([&, events]() { return holdFor(&executor, events, "second", 1s, 2); }));
  executor.runUntilIdle();
  // At 3,009 ms the first body still sleeps, and the second has not run.
  executor.advance(3009ms);
  EXPECT_EQ(events->lines, std::vector<std::string>{"first runs@0"});
  EXPECT_FALSE(second.finished());

  // The first body ends at 3,010 ms and releases the lock.
  executor.advance(1ms);
  ASSERT_TRUE(first.finished());
  EXPECT_EQ(first.outcome().get(), 1);
  // The waiter's next attempt, at most 25 ms after the release, takes the lock.
  executor.advance(15ms);
  // "second runs@3025" means the waiter's retry came 15 ms after the release.
  EXPECT_EQ(events->lines, (std::vector<std::string>{"first runs@0", "first ends@3010", "second runs@3025"}));
  executor.advance(1s);
  ASSERT_TRUE(second.finished());
  EXPECT_EQ(second.outcome().get(), 2);
}

TEST_F(RenewalLockTest, AWaiterGivesUpWithBusyAfterTenSecondsWithoutRunningItsBody) {
  auto held = holder(executor);
  auto ran = std::make_shared<bool>(false);
  auto waiter = start(executor, store.withLock<void>(marking(ran)));
  executor.runUntilIdle();

  // 9,975 ms is the last retry before 10 s. The next 25 ms step reaches 10,000 ms, where the
  // waiter gives up.
  executor.advance(9975ms);
  EXPECT_FALSE(waiter.finished()) << "gave up before 10 s";
  executor.advance(25ms);
  ASSERT_TRUE(waiter.finished());
  EXPECT_EQ(failureOf(waiter), RenewalFailure::busy());
  EXPECT_FALSE(*ran);
  // Giving up leaves the holder running and its lock held.
  EXPECT_FALSE(held.finished());
}

TEST_F(RenewalLockTest, CancellingAWaiterEndsItWithCancelledAndLeavesNoDescriptorOpen) {
  const std::size_t before = openDescriptors();
  auto held = holder(executor);
  auto ran = std::make_shared<bool>(false);
  auto waiter = start(executor, store.withLock<void>(marking(ran)));
  executor.runUntilIdle();
  executor.advance(1s);
  // The holder and the retrying waiter each keep one descriptor open.
  EXPECT_EQ(openDescriptors(), before + 2);

  waiter.cancel();
  executor.runUntilIdle();
  ASSERT_TRUE(waiter.finished());
  EXPECT_THROW(waiter.outcome().get(), Cancelled);
  EXPECT_FALSE(*ran);
  EXPECT_EQ(openDescriptors(), before + 1) << "only the holder's descriptor stays";
  // The waiter's retry timer is gone along with its descriptor.
  EXPECT_EQ(executor.pendingTimers(), 1u) << "only the holder's sleep stays";
}

TEST_F(RenewalLockTest, ATaskCancelledBeforeItStartsReleasesTheLockWithoutRunningItsBody) {
  const std::size_t before = openDescriptors();
  auto ran = std::make_shared<bool>(false);
  auto cancelled = start(executor, store.withLock<void>(marking(ran)));
  // Cancelled before the executor has run the task at all.
  cancelled.cancel();
  executor.runUntilIdle();
  ASSERT_TRUE(cancelled.finished());
  EXPECT_THROW(cancelled.outcome().get(), Cancelled);
  EXPECT_FALSE(*ran);
  EXPECT_EQ(openDescriptors(), before);

  // A following call takes the lock within one runUntilIdle, so nothing was left held.
  auto next = start(executor, store.withLock<void>(marking(ran)));
  executor.runUntilIdle();
  ASSERT_TRUE(next.finished()) << "the lock was left taken";
  EXPECT_TRUE(*ran);
}

TEST_F(RenewalLockTest, ABodyThatThrowsPassesItsErrorAndLeavesTheLockFree) {
  const std::size_t before = openDescriptors();
  auto failing = start(executor, store.withLock<int>([]() { return fail("server said no"); }));
  executor.runUntilIdle();
  ASSERT_TRUE(failing.finished());
  // The body's own exception type and detail must come through withLock unchanged.
  try {
    failing.outcome().get();
    ADD_FAILURE() << "the body's error was lost";
  } catch (const BodyError& error) {
    EXPECT_EQ(error.detail, "server said no");
  }
  // The descriptor is closed even though the body threw.
  EXPECT_EQ(openDescriptors(), before);

  auto ran = std::make_shared<bool>(false);
  auto next = start(executor, store.withLock<void>(marking(ran)));
  executor.runUntilIdle();
  EXPECT_TRUE(next.finished());
  EXPECT_TRUE(*ran);
}

TEST_F(RenewalLockTest, ADestroyedHolderReleasesTheLock) {
  const std::size_t before = openDescriptors();
  {
    ManualExecutor doomed;
    auto held = holder(doomed);
    EXPECT_EQ(openDescriptors(), before + 1);
  }
  // Leaving the block destroyed the executor and the held task with it, which closed the lock
  // descriptor.
  EXPECT_EQ(openDescriptors(), before);
  auto ran = std::make_shared<bool>(false);
  auto next = start(executor, store.withLock<void>(marking(ran)));
  executor.runUntilIdle();
  EXPECT_TRUE(*ran);
}

TEST_F(RenewalLockTest, WithoutALockLocationEveryCallFailsWithStorageAtOnce) {
  const struct {
    const char* name;
    std::optional<std::string> appGroup;
    std::optional<std::string> runtime;
  } cases[] = {
      {"no application group key", std::nullopt, "set"},
      {"no runtime directory", kGroup, std::nullopt},
      {"a relative runtime directory", kGroup, "run"},
      {"a group that is no plain name", "../elsewhere", "set"},
  };
  for (const auto& c : cases) {
    MapEnvironment env;
    // "set" means the absolute runtime directory; any other text is used as it stands, as with the
    // relative "run".
    if (c.runtime) env.set("XDG_RUNTIME_DIR", *c.runtime == "set" ? runtime().string() : *c.runtime);
    InstallationRenewalStore subject(keychain, env,
                                     InstallationRenewalStore::Configuration{
                                         .hostBundleId = "h", .keychainGroup = "g", .appGroup = c.appGroup},
                                     [](std::string_view) { return true; });
    auto ran = std::make_shared<bool>(false);
    auto call = start(executor, subject.withLock<void>(marking(ran)));
    executor.runUntilIdle();
    ASSERT_TRUE(call.finished()) << c.name;
    EXPECT_EQ(failureOf(call), RenewalFailure::storage()) << c.name;
    EXPECT_FALSE(*ran) << c.name;
  }
  // The "../elsewhere" group must not create a directory beside the runtime directory.
  EXPECT_FALSE(fs::exists(scratch.path() / "elsewhere"));
}

TEST_F(RenewalLockTest, ALockPathThatCannotBeOpenedGivesStorage) {
  const fs::path target = scratch.path() / "target";
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a link to a file",
       [&] {
         std::ofstream(target) << "keep";
         fs::create_symlink(target, lockFile());
       }},
      {"a dangling link", [&] { fs::create_symlink(scratch.path() / "missing", lockFile()); }},
      {"a directory", [&] { fs::create_directory(lockFile()); }},
  };
  for (const auto& c : cases) {
    // lockURL() still gives a location, so each failure below comes from what sits at the path.
    ASSERT_TRUE(store.lockURL());
    // Clears whatever the previous row planted.
    fs::remove_all(lockFile());
    c.plant();
    auto ran = std::make_shared<bool>(false);
    auto call = start(executor, store.withLock<void>(marking(ran)));
    executor.runUntilIdle();
    ASSERT_TRUE(call.finished()) << c.name;
    EXPECT_EQ(failureOf(call), RenewalFailure::storage()) << c.name;
    EXPECT_FALSE(*ran) << c.name;
  }
  // The dangling link was not followed to create its target.
  EXPECT_FALSE(fs::exists(scratch.path() / "missing")) << "the link was followed";
  std::ifstream kept(target);
  // The linked file's contents are unchanged, so it was not truncated through the link.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
}

TEST_F(RenewalLockTest, AMissingFileIsCreatedPrivateAndAnExistingOneIsLeftAsItIs) {
  // Under a umask of 022 a default creation mode of 0666 would end as 0644, so seeing 0600 shows
  // that the file is created with a private mode of its own.
  const mode_t previous = ::umask(022);
  auto ran = std::make_shared<bool>(false);
  auto first = start(executor, store.withLock<void>(marking(ran)));
  executor.runUntilIdle();
  ::umask(previous);
  ASSERT_TRUE(*ran);
  EXPECT_EQ(test::modeOf(lockFile()), 0600u);
  // The lock file holds no data.
  EXPECT_EQ(fs::file_size(lockFile()), 0u);

  { std::ofstream(lockFile()) << "left by someone"; }
  // 0640 shows whether an existing file's mode is reset.
  fs::permissions(lockFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  *ran = false;
  auto second = start(executor, store.withLock<void>(marking(ran)));
  executor.runUntilIdle();
  ASSERT_TRUE(*ran);
  EXPECT_EQ(test::modeOf(lockFile()), 0640u);
  std::ifstream contents(lockFile());
  // The existing contents are kept, so taking the lock does not truncate the file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(contents), {}), "left by someone");
}

}  // namespace
}  // namespace halvo
