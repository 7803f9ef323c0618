#include "platform/user_defaults.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/memory_user_defaults.h"

namespace halvo {
namespace {

TEST(UserDefaultsFile, LivesInTheConfigurationFolderUnderTheBundleIdentifier) {
  const struct {
    const char* name;
    std::map<std::string, std::string, std::less<>> variables;
    const char* bundleId;
    std::optional<std::string> file;
  } cases[] = {
      {"XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "/home/ada/.cfg"}, {"HOME", "/home/ada"}}, "com.vantrel.Halvo",
       "/home/ada/.cfg/com.vantrel.Halvo/user-defaults.ini"},
      {"HOME alone", {{"HOME", "/home/ada"}}, "com.vantrel.Halvo", "/home/ada/.config/com.vantrel.Halvo/user-defaults.ini"},
      {"a relative XDG_CONFIG_HOME is ignored", {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/ada"}}, "com.vantrel.Halvo",
       "/home/ada/.config/com.vantrel.Halvo/user-defaults.ini"},
      {"an empty XDG_CONFIG_HOME is ignored", {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/ada"}}, "com.vantrel.Halvo",
       "/home/ada/.config/com.vantrel.Halvo/user-defaults.ini"},
      {"no home at all", {}, "com.vantrel.Halvo", std::nullopt},
      {"a relative HOME", {{"HOME", "home"}}, "com.vantrel.Halvo", std::nullopt},
      {"a bundle identifier that climbs", {{"HOME", "/home/ada"}}, "..", std::nullopt},
      {"a bundle identifier with a slash", {{"HOME", "/home/ada"}}, "com/vantrel", std::nullopt},
      {"an empty bundle identifier", {{"HOME", "/home/ada"}}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MapEnvironment environment(c.variables);
    const std::optional<std::filesystem::path> file = userDefaultsFile(environment, c.bundleId);
    EXPECT_EQ(file ? std::optional(file->string()) : std::nullopt, c.file);
  }
}

TEST(UserDefaults, BooleansAreTheWordsTrueAndFalse) {
  test::MemoryUserDefaults defaults;
  EXPECT_FALSE(defaults.boolean("flag"));
  defaults.setBoolean("flag", true);
  EXPECT_EQ(defaults.string("flag"), "true");
  EXPECT_TRUE(defaults.boolean("flag"));
  defaults.setBoolean("flag", false);
  EXPECT_EQ(defaults.string("flag"), "false");
  EXPECT_FALSE(defaults.boolean("flag"));
  for (const char* other : {"TRUE", "1", "yes", ""}) {
    SCOPED_TRACE(other);
    defaults.setString("flag", other);
    EXPECT_FALSE(defaults.boolean("flag"));
  }
}

}  // namespace
}  // namespace halvo
