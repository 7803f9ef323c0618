/*
 * Tests both environment sources. ProcessEnvironment reads the live process environment on each
 * get, so setenv and unsetenv between calls show up. Names that are empty, hold '=' or hold a NUL
 * match nothing, and an empty value stays distinct from an unset one. MapEnvironment holds pinned
 * values that set and unset change.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

namespace halvo {
namespace {

TEST(ProcessEnvironment, ReadsTheEnvironmentAfreshAtEveryCall) {
  const ProcessEnvironment environment;
  ::unsetenv("HALVO_ENVIRONMENT_TEST");
  EXPECT_EQ(environment.get("HALVO_ENVIRONMENT_TEST"), std::nullopt);

  ::setenv("HALVO_ENVIRONMENT_TEST", "first", 1);
  EXPECT_EQ(environment.get("HALVO_ENVIRONMENT_TEST"), "first");
  ::setenv("HALVO_ENVIRONMENT_TEST", "", 1);
  // A variable set to the empty string is present and reads as "", not as nullopt.
  EXPECT_EQ(environment.get("HALVO_ENVIRONMENT_TEST"), "");
  ::unsetenv("HALVO_ENVIRONMENT_TEST");
  EXPECT_EQ(environment.get("HALVO_ENVIRONMENT_TEST"), std::nullopt);
}

TEST(ProcessEnvironment, NamesThatCannotBeVariablesMatchNothing) {
  const ProcessEnvironment environment;
  // getenv("A=B") would otherwise return the value of A when that value starts with "B=".
  ::setenv("HALVO_ENVIRONMENT_TEST", "B=value", 1);
  EXPECT_EQ(environment.get("HALVO_ENVIRONMENT_TEST=B"), std::nullopt);
  // The view is 24 bytes long, with the NUL and the X inside it; a C-string lookup would stop at
  // the NUL and find the variable set above.
  EXPECT_EQ(environment.get(std::string_view("HALVO_ENVIRONMENT_TEST\0X", 24)), std::nullopt);
  EXPECT_EQ(environment.get(""), std::nullopt);
  ::unsetenv("HALVO_ENVIRONMENT_TEST");
}

TEST(MapEnvironment, HoldsPinnedValues) {
  // The std::less<> comparator is transparent, so lookups by string_view need no temporary string.
  MapEnvironment environment(std::map<std::string, std::string, std::less<>>{{"HOME", "/home/user"}});
  EXPECT_EQ(environment.get("HOME"), "/home/user");
  environment.set("HOME", "/elsewhere");
  environment.set("EMPTY", "");
  EXPECT_EQ(environment.get("HOME"), "/elsewhere");
  EXPECT_EQ(environment.get("EMPTY"), "");
  environment.unset("HOME");
  EXPECT_EQ(environment.get("HOME"), std::nullopt);
}

}  // namespace
}  // namespace halvo
