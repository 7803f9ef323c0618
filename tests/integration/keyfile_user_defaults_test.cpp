// The user defaults as a key file on the real file system. Each test runs as its own process
// inside tests/harness/test-session.sh, with a throwaway HOME.

#include "platform/linux/keyfile_user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../unit/platform/scratch_directory.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes so the checks compare exactly what was written, newlines included; a
// missing file gives an empty string because the stream fails to open.
std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class KeyFileUserDefaultsTest : public ::testing::Test {
 protected:
  test::ScratchDirectory scratch;
  // `config` and `file` are initialised in declaration order from `scratch`, so they must stay
  // below it. Nothing creates the folders here, so the first write must make the application
  // folder itself.
  fs::path config = scratch.path() / "config";
  fs::path file = config / "com.vantrel.Halvo" / "user-defaults.ini";
};

TEST_F(KeyFileUserDefaultsTest, WritesAPrivateKeyFileThatTheNextLaunchReads) {
  {
    // The braces end `defaults` before the file is read, so the checks see what remains on disk
    // after it is gone.
    KeyFileUserDefaults defaults(file);
    EXPECT_EQ(defaults.string("halvo.notificationConsent"), std::nullopt);
    EXPECT_FALSE(fs::exists(file));  // reading creates nothing
    defaults.setString("halvo.notificationConsent", "granted");
    defaults.setBoolean("halvo.notificationPermissionExplained.v1", true);
    EXPECT_TRUE(defaults.lastWriteSucceeded());
  }
  // Keys appear in the order they were set, under one group, and the boolean is written as the
  // word true.
  EXPECT_EQ(contentsOf(file),
            "[Defaults]\nhalvo.notificationConsent=granted\nhalvo.notificationPermissionExplained.v1=true\n");
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
  // sticky bits; 0600 leaves read and write to the owner alone.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  // A second object on the same path knows only what is on disk, as a later launch would.
  KeyFileUserDefaults relaunched(file);
  EXPECT_EQ(relaunched.string("halvo.notificationConsent"), "granted");
  EXPECT_TRUE(relaunched.boolean("halvo.notificationPermissionExplained.v1"));
  relaunched.remove("halvo.notificationConsent");
  // A fresh object re-reads the file, so this proves the removal was written through and not only
  // dropped in memory.
  EXPECT_EQ(KeyFileUserDefaults(file).string("halvo.notificationConsent"), std::nullopt);
}

TEST_F(KeyFileUserDefaultsTest, EveryWriteReplacesTheFileWholeAndLeavesNothingBehind) {
  KeyFileUserDefaults defaults(file);
  defaults.setString("a", "1");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  defaults.setString("b", "2");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // A new file took the old one's place: a reader never sees one half written.
  EXPECT_NE(before.st_ino, after.st_ino);
  std::size_t entries = 0;
  // After two writes the folder holds exactly one entry, so no temporary file from the replacement
  // was left beside it.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(KeyFileUserDefaultsTest, ADamagedFileReadsAsEmptyAndTheNextWriteReplacesIt) {
  // In each case the damaged value must not be read, and the next write must leave a file holding
  // only the new key.
  const struct {
    const char* name;
    std::string contents;
  } cases[] = {
      {"not a key file", "halvo.notificationConsent=granted\n\x01\x02"},
      {"an unclosed group", "[Defaults\nhalvo.notificationConsent=granted\n"},
      {"not UTF-8", "[Defaults]\nhalvo.notificationConsent=gr\xff\xfe" "anted\n"},
      {"too large", "[Defaults]\nhalvo.notificationConsent=granted\n# " +
                        std::string(KeyFileUserDefaults::kMaxFileBytes, 'x') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On the first case the folder does not exist yet; on later cases this does nothing.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.contents;

    KeyFileUserDefaults defaults(file);
    EXPECT_EQ(defaults.string("halvo.notificationConsent"), std::nullopt);
    defaults.setBoolean("halvo.notificationPermissionExplained.v1", true);
    EXPECT_EQ(contentsOf(file), "[Defaults]\nhalvo.notificationPermissionExplained.v1=true\n");
  }
}

TEST_F(KeyFileUserDefaultsTest, AFolderThatIsNotOursIsNotWrittenThroughButTheValueIsKept) {
  fs::create_directories(config);
  fs::create_directories(scratch.path() / "elsewhere");
  // The application folder is a symbolic link to a folder elsewhere in the scratch space.
  fs::create_symlink(scratch.path() / "elsewhere", config / "com.vantrel.Halvo");

  KeyFileUserDefaults defaults(file);
  defaults.setString("halvo.notificationConsent", "refused");
  EXPECT_FALSE(defaults.lastWriteSucceeded());
  EXPECT_EQ(defaults.string("halvo.notificationConsent"), "refused");
  EXPECT_TRUE(fs::is_empty(scratch.path() / "elsewhere"));
}

TEST_F(KeyFileUserDefaultsTest, WithoutAFileTheDefaultsLiveInMemory) {
  // With no path there is nothing to write, and a set still reports success.
  KeyFileUserDefaults defaults(std::nullopt);
  defaults.setString("k", "v");
  EXPECT_EQ(defaults.string("k"), "v");
  EXPECT_TRUE(defaults.lastWriteSucceeded());
}

}  // namespace
}  // namespace halvo
