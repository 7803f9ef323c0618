/*
 * Tests the private-folder helpers. Each helper takes an Environment and a name and places the
 * folder under the XDG runtime, cache or data home. Missing parts are created with mode 0700, and
 * existing folders of its own are tightened back to 0700. The helpers return nullopt rather than
 * follow a link or accept a file, a folder of another owner, an unusable base, or a name that is
 * empty, "." or ".." or holds a slash or NUL. PrivateFolder keeps an open descriptor of the folder
 * it checked, so files created through it stay there even if the path is swapped. FoldersTest
 * gives each test a scratch runtime directory and home in a MapEnvironment, under a 022 umask.
 */
#include "platform/folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "scratch_directory.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using test::modeOf;
using test::ScratchDirectory;

// Sets the process umask for one test and puts the old one back.
class UmaskScope {
 public:
  // umask sets the new mask and returns the old one, which is kept so the destructor can put it
  // back.
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  // Copying is deleted so the old mask is restored exactly once.
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

class FoldersTest : public ::testing::Test {
 protected:
  // The constructor body runs after all members are built, umask included, so these folders are
  // made under 022 whatever the caller's mask is.
  FoldersTest() {
    fs::create_directory(runtime());
    // The runtime directory is made owner-only, 0700.
    fs::permissions(runtime(), fs::perms::owner_all);
    fs::create_directory(home());
    environment.set("XDG_RUNTIME_DIR", runtime().string());
    environment.set("HOME", home().string());
  }

  fs::path runtime() const { return scratch.path() / "run"; }
  fs::path home() const { return scratch.path() / "home"; }
  fs::path elsewhere() const { return scratch.path() / "elsewhere"; }

  // Members are destroyed in reverse order: the umask is restored first and the scratch tree is
  // removed last.
  ScratchDirectory scratch;
  MapEnvironment environment;
  UmaskScope umask{022};
};

TEST_F(FoldersTest, ContainerIsCreatedPrivateInTheRuntimeDirectory) {
  // The first call creates the container.
  const auto container = applicationGroupContainer(environment, "group.com.example");
  ASSERT_EQ(container, runtime() / "group.com.example");
  EXPECT_TRUE(fs::is_directory(*container));
  EXPECT_EQ(modeOf(*container), 0700u);
  // A second call finds the same folder.
  EXPECT_EQ(applicationGroupContainer(environment, "group.com.example"), container);
}

// A folder of ours that others may enter (a 0777 "<bundle id>/tmp" left by hand or by another
// version) is closed to them again before it is handed out, whichever folder of the chain it is.
TEST_F(FoldersTest, ExistingFoldersOfOursAreMadePrivateAgain) {
  // Each case loosens one folder of the chain and then makes the call that must tighten it; both
  // program cases return the tmp folder, whichever of the two was loosened.
  struct Case {
    const char* name;
    fs::path folder;  // below the runtime directory
    std::function<std::optional<fs::path>()> get;
    fs::path expected;
  };
  const fs::path bundle = runtime() / "com.example.app";
  const Case cases[] = {
      {"group container", "group", [this] { return applicationGroupContainer(environment, "group"); },
       runtime() / "group"},
      {"program folder", "com.example.app",
       [this] { return programTemporaryDirectory(environment, "com.example.app"); }, bundle / "tmp"},
      {"temporary directory", "com.example.app/tmp",
       [this] { return programTemporaryDirectory(environment, "com.example.app"); }, bundle / "tmp"},
      {"subdirectory", "com.example.app/tmp/Previews",
       [bundle] { return privateSubdirectory(bundle / "tmp", "Previews"); }, bundle / "tmp" / "Previews"},
  };
  // The modes cover others-writable, group-readable, owner without write and sticky; each one ends
  // at 0700, so the sticky bit is cleared and owner write is restored.
  for (const mode_t mode : {0777u, 0755u, 0750u, 0707u, 0500u, 01777u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " with mode " + std::to_string(mode));
      // The folders may already exist from the previous round, so chmod sets the loose mode anew
      // each time.
      fs::create_directories(runtime() / c.folder);
      ASSERT_EQ(::chmod((runtime() / c.folder).c_str(), mode), 0);
      EXPECT_EQ(c.get(), c.expected);
      EXPECT_EQ(modeOf(runtime() / c.folder), 0700u);
    }
  }
}

// The descriptor handed out is the folder that was checked: files opened through it land there
// even when the path is made to point elsewhere afterwards.
TEST_F(FoldersTest, APrivateFolderOpensFilesInTheFolderThatWasChecked) {
  const auto folder = openApplicationGroupContainer(environment, "group");
  ASSERT_TRUE(folder.has_value());
  // The folder is renamed and a link is put at its old path, so the path and the descriptor now
  // name different folders.
  EXPECT_EQ(folder->path(), runtime() / "group");
  fs::create_directory(elsewhere());
  fs::rename(runtime() / "group", runtime() / "moved");
  fs::create_directory_symlink(elsewhere(), runtime() / "group");

  // O_EXCL and O_NOFOLLOW make sure a new regular file is created, relative to the descriptor and
  // not the path.
  const int file = ::openat(folder->descriptor(), "lock", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::close(file);
  EXPECT_TRUE(fs::exists(runtime() / "moved" / "lock"));
  EXPECT_TRUE(fs::is_empty(elsewhere()));

  // Opened again, the path is checked again: a link there is refused.
  EXPECT_FALSE(PrivateFolder::open(runtime() / "group").has_value());
  const auto reopened = PrivateFolder::open(runtime() / "moved");
  ASSERT_TRUE(reopened.has_value());
  // The subdirectory is made relative to the reopened folder and reported under "moved".
  const auto inside = openPrivateSubdirectory(*reopened, "Previews");
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(inside->path(), runtime() / "moved" / "Previews");
  EXPECT_EQ(modeOf(inside->path()), 0700u);
}

TEST_F(FoldersTest, NewFolderIsUsableUnderARestrictiveUmask) {
  // Under a 0777 mask a new directory would get no permissions, so reaching 0700 shows the helper
  // sets the mode itself after creating the folder.
  const UmaskScope everything(0777);
  const auto container = applicationGroupContainer(environment, "group");
  ASSERT_TRUE(container.has_value());
  EXPECT_EQ(modeOf(*container), 0700u);
}

struct UnavailableContainerCase {
  const char* name;
  std::optional<std::string> runtime;  // none: XDG_RUNTIME_DIR unset; "@" stands for the real one
  std::string_view group;
};

TEST_F(FoldersTest, ContainerIsUnavailableForUnusableRuntimeDirectoriesAndGroupNames) {
  using namespace std::string_view_literals;
  // The runtime directory must be set, non-empty, absolute and existing, and the group must be a
  // plain name.
  const UnavailableContainerCase cases[] = {
      {"runtime unset", std::nullopt, "group"},
      {"runtime empty", "", "group"},
      {"runtime relative", "run", "group"},
      {"runtime missing", "/nonexistent-runtime-dir", "group"},
      {"group empty", "@", ""},
      {"group dot", "@", "."},
      {"group dot dot", "@", ".."},
      {"group with slash", "@", "a/b"},
      {"group with leading slash", "@", "/group"},
      {"group with NUL", "@", "gr\0oup"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.runtime) {
      environment.unset("XDG_RUNTIME_DIR");
    } else {
      // "@" is replaced with the fixture's real runtime directory.
      environment.set("XDG_RUNTIME_DIR", *c.runtime == "@" ? runtime().string() : *c.runtime);
    }
    EXPECT_EQ(applicationGroupContainer(environment, c.group), std::nullopt);
  }
  // Nothing was made anywhere along the way, in particular not "gr" or a folder above "..".
  EXPECT_TRUE(fs::is_empty(runtime()));
  EXPECT_FALSE(fs::exists(scratch.path() / "group"));
}

// Anything but a real directory at the container's place is refused: a link, even one with no
// target, or a file.
TEST_F(FoldersTest, ContainerIsRefusedWhenSomethingElseStandsInItsPlace) {
  fs::create_directory(elsewhere());
  const auto place = runtime() / "group";
  struct Case {
    const char* name;
    void (*plant)(const fs::path& place, const fs::path& target);
  };
  const Case cases[] = {
      {"link to a directory of ours",
       [](const fs::path& p, const fs::path& t) { fs::create_directory_symlink(t, p); }},
      {"dangling link",
       [](const fs::path& p, const fs::path& t) { fs::create_directory_symlink(t / "new", p); }},
      {"regular file", [](const fs::path& p, const fs::path&) { std::ofstream(p) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove deletes the link itself, not its target, clearing the previous case's plant.
    fs::remove(place);
    c.plant(place, elsewhere());
    EXPECT_EQ(applicationGroupContainer(environment, "group"), std::nullopt);
    // The link was not followed: nothing was created at its target.
    EXPECT_TRUE(fs::is_empty(elsewhere()));
  }
}

TEST_F(FoldersTest, ContainerOwnedByAnotherUserIsRefused) {
  // Only root can hand a folder to another user, so the test is skipped otherwise.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing a folder to another user needs root";
  }
  fs::create_directory(runtime() / "group");
  ASSERT_EQ(::chown((runtime() / "group").c_str(), 65534, 65534), 0);
  EXPECT_EQ(applicationGroupContainer(environment, "group"), std::nullopt);
}

// The program's tmp folder sits below a folder named for the bundle id, and both are 0700.
TEST_F(FoldersTest, TemporaryDirectoryLivesInTheRuntimeDirectory) {
  const auto directory = programTemporaryDirectory(environment, "com.example.app");
  ASSERT_EQ(directory, runtime() / "com.example.app" / "tmp");
  EXPECT_EQ(modeOf(runtime() / "com.example.app"), 0700u);
  EXPECT_EQ(modeOf(*directory), 0700u);
}

struct TemporaryFallbackCase {
  const char* name;
  std::optional<std::string> runtime;  // none: unset; "@" stands for the real one
  std::optional<std::string> cacheHome;  // none: unset; "@" stands for <scratch>/cache
  bool linkInRuntime;  // a link stands where the bundle's folder in the runtime directory goes
  std::string expectedBase;  // "cache" or "home/.cache", below the scratch directory
};

// When the runtime choice is unusable, the cache home is used: XDG_CACHE_HOME if it is absolute
// and non-empty, otherwise HOME/.cache. TMPDIR is never used.
TEST_F(FoldersTest, TemporaryDirectoryFallsBackToTheCacheDirectory) {
  const TemporaryFallbackCase cases[] = {
      {"runtime unset", std::nullopt, "@", false, "cache"},
      {"runtime relative", "run", "@", false, "cache"},
      {"runtime missing", "/nonexistent-runtime-dir", "@", false, "cache"},
      {"link in the runtime directory", "@", "@", true, "cache"},
      {"no cache home", std::nullopt, std::nullopt, false, "home/.cache"},
      {"relative cache home", std::nullopt, "cache", false, "home/.cache"},
      {"empty cache home", std::nullopt, "", false, "home/.cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own base and environment, so only the values set here count.
    const ScratchDirectory base;
    MapEnvironment env;
    env.set("HOME", (base.path() / "home").string());
    env.set("TMPDIR", (base.path() / "tmpdir").string());
    fs::create_directory(base.path() / "home");
    fs::create_directory(base.path() / "tmpdir");
    fs::create_directory(base.path() / "run");
    if (c.runtime) {
      env.set("XDG_RUNTIME_DIR", *c.runtime == "@" ? (base.path() / "run").string() : *c.runtime);
    }
    if (c.cacheHome) {
      env.set("XDG_CACHE_HOME", *c.cacheHome == "@" ? (base.path() / "cache").string() : *c.cacheHome);
    }
    if (c.linkInRuntime) {
      // The link points into tmpdir; the emptiness check below shows it was not followed.
      fs::create_directory_symlink(base.path() / "tmpdir", base.path() / "run" / "com.example.app");
    }

    const auto directory = programTemporaryDirectory(env, "com.example.app");

    const auto expectedBase = base.path() / c.expectedBase;
    ASSERT_EQ(directory, expectedBase / "com.example.app" / "tmp");
    // The cache directory itself is made private when it did not exist yet.
    EXPECT_EQ(modeOf(expectedBase), 0700u);
    EXPECT_EQ(modeOf(expectedBase / "com.example.app"), 0700u);
    EXPECT_EQ(modeOf(*directory), 0700u);
    EXPECT_TRUE(fs::is_empty(base.path() / "tmpdir"));
  }
}

// A cache directory that already exists keeps its mode; only folders the helper creates, or
// folders of its own, get 0700.
TEST_F(FoldersTest, ExistingCacheDirectoryKeepsItsMode) {
  environment.unset("XDG_RUNTIME_DIR");
  fs::create_directory(home() / ".cache");
  ::chmod((home() / ".cache").c_str(), 0755);
  EXPECT_EQ(programTemporaryDirectory(environment, "com.example.app"),
            home() / ".cache" / "com.example.app" / "tmp");
  EXPECT_EQ(modeOf(home() / ".cache"), 0755u);
}

// With no runtime directory, no cache home and a relative HOME, no base is left, and the result is
// nullopt with TMPDIR untouched.
TEST_F(FoldersTest, TemporaryDirectoryIsNeverTheSharedOne) {
  const auto tmpdir = scratch.path() / "tmpdir";
  fs::create_directory(tmpdir);
  MapEnvironment env;
  env.set("TMPDIR", tmpdir.string());
  env.set("HOME", "relative-home");
  EXPECT_EQ(programTemporaryDirectory(env, "com.example.app"), std::nullopt);
  EXPECT_TRUE(fs::is_empty(tmpdir));
}

TEST_F(FoldersTest, TemporaryDirectoryRefusesBundleIdsThatAreNotPlainNames) {
  // Bad ids are refused before any folder is made, in either base.
  for (const std::string_view id : {"", ".", "..", "com/example", "../escape"}) {
    SCOPED_TRACE(std::string(id));
    EXPECT_EQ(programTemporaryDirectory(environment, id), std::nullopt);
  }
  EXPECT_TRUE(fs::is_empty(runtime()));
  EXPECT_FALSE(fs::exists(home() / ".cache"));
}

// A link at tmp in the runtime directory sends the call to HOME/.cache, since the fixture sets no
// XDG_CACHE_HOME.
TEST_F(FoldersTest, TemporaryDirectoryWithALinkInPlaceOfTmpFallsBack) {
  fs::create_directory(elsewhere());
  fs::create_directory(runtime() / "com.example.app");
  fs::create_directory_symlink(elsewhere(), runtime() / "com.example.app" / "tmp");
  EXPECT_EQ(programTemporaryDirectory(environment, "com.example.app"),
            home() / ".cache" / "com.example.app" / "tmp");
  EXPECT_TRUE(fs::is_empty(elsewhere()));
}

TEST_F(FoldersTest, PrivateSubdirectoryFollowsTheSameRules) {
  const auto parent = scratch.path() / "parent";
  fs::create_directory(parent);
  fs::create_directory(elsewhere());

  // privateSubdirectory creates the folder 0700 and refuses a link, a bad name, a missing parent
  // and an empty parent path.
  const auto made = privateSubdirectory(parent, "Previews");
  ASSERT_EQ(made, parent / "Previews");
  EXPECT_EQ(modeOf(*made), 0700u);

  fs::create_directory_symlink(elsewhere(), parent / "Linked");
  EXPECT_EQ(privateSubdirectory(parent, "Linked"), std::nullopt);
  EXPECT_TRUE(fs::is_empty(elsewhere()));

  for (const std::string_view name : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(privateSubdirectory(parent, name), std::nullopt);
  }
  EXPECT_EQ(privateSubdirectory(scratch.path() / "missing", "Previews"), std::nullopt);
  EXPECT_EQ(privateSubdirectory({}, "Previews"), std::nullopt);
}

// Data goes to XDG_DATA_HOME/<id>, else HOME/.local/share/<id>; cache goes to XDG_CACHE_HOME/<id>,
// else HOME/.cache/<id>. Each result folder is 0700.
TEST_F(FoldersTest, ApplicationFoldersLiveInTheDataAndCacheHomes) {
  struct Case {
    const char* name;
    bool setHomes;  // XDG_DATA_HOME and XDG_CACHE_HOME point into the scratch directory
    fs::path expectedData;
    fs::path expectedCache;
  };
  const Case cases[] = {
      {"explicit homes", true, scratch.path() / "data" / "com.example.app", scratch.path() / "cache" / "com.example.app"},
      {"defaults under HOME", false, home() / ".local" / "share" / "com.example.app",
       home() / ".cache" / "com.example.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapEnvironment env;
    env.set("HOME", home().string());
    if (c.setHomes) {
      // The explicit homes are made beforehand, so only the per-id folders below them are created.
      fs::create_directories(scratch.path() / "data");
      fs::create_directories(scratch.path() / "cache");
      env.set("XDG_DATA_HOME", (scratch.path() / "data").string());
      env.set("XDG_CACHE_HOME", (scratch.path() / "cache").string());
    }
    const auto data = applicationDataDirectory(env, "com.example.app");
    const auto cache = applicationCacheDirectory(env, "com.example.app");
    ASSERT_EQ(data, c.expectedData);
    ASSERT_EQ(cache, c.expectedCache);
    EXPECT_EQ(modeOf(*data), 0700u);
    EXPECT_EQ(modeOf(*cache), 0700u);
  }
  // The default data home's missing parts were made private too.
  EXPECT_EQ(modeOf(home() / ".local"), 0700u);
  EXPECT_EQ(modeOf(home() / ".local" / "share"), 0700u);
}

TEST_F(FoldersTest, ApplicationFoldersAreRefusedUnderTheSameRules) {
  fs::create_directory(elsewhere());
  fs::create_directories(home() / ".local" / "share");
  fs::create_directory_symlink(elsewhere(), home() / ".local" / "share" / "com.example.app");
  // A link at the data folder's place is refused and not followed.
  EXPECT_EQ(applicationDataDirectory(environment, "com.example.app"), std::nullopt);
  EXPECT_TRUE(fs::is_empty(elsewhere()));

  for (const std::string_view name : {"", "..", "a/b"}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(applicationDataDirectory(environment, name), std::nullopt);
    EXPECT_EQ(applicationCacheDirectory(environment, name), std::nullopt);
  }
  // This environment has no HOME and a data home that points at a missing folder, and both calls
  // yield nothing.
  MapEnvironment noHome;
  noHome.set("XDG_DATA_HOME", (scratch.path() / "missing").string());
  EXPECT_EQ(applicationDataDirectory(noHome, "com.example.app"), std::nullopt);
  EXPECT_EQ(applicationCacheDirectory(noHome, "com.example.app"), std::nullopt);
}

}  // namespace
}  // namespace halvo
