/*
 * Checks that Bundle::load reads a directory's Info.json into a JSON object and never fails. A
 * missing, unreadable, oversized or wrongly shaped file gives an empty object, and path() still
 * reports the directory. The typed accessors are checked against the raw info(): identifier() and
 * string() return a value only for JSON strings. Each case gets its own ScratchDirectory so no
 * file carries over, and the last test loads the two built bundles named by build macros.
 */
#include "platform/bundle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "scratch_directory.h"

namespace halvo {
namespace {

using test::ScratchDirectory;

void writeFile(const std::filesystem::path& file, const std::string& content) {
  // Binary mode writes the bytes unchanged, with no newline translation, so the invalid UTF-8 case
  // reaches the parser as written.
  std::ofstream out(file, std::ios::binary);
  out << content;
}

// A valid JSON object of exactly `size` bytes, padded with white space.
std::string objectOfSize(std::size_t size) {
  // The seed is 43 bytes long, so callers must ask for at least 43; a smaller size would make size
  // - text.size() wrap around as an unsigned value.
  std::string text = R"({"CFBundleIdentifier":"com.example.padded"})";
  // Spaces go in just before the closing brace, so the text stays one valid object of exactly size
  // bytes: for size 50, seven spaces are inserted at index 42.
  text.insert(text.size() - 1, size - text.size(), ' ');
  return text;
}

struct UnusableInfoCase {
  const char* name;
  std::optional<std::string> content;  // none: no Info.json at all
};

TEST(Bundle, UnusableInfoJsonReadsAsABundleWithoutKeys) {
  // Each case spoils the file in one way: absent, not parsable, not an object, not valid UTF-8,
  // one byte above maxInfoSize, or nested 200000 levels deep.
  const UnusableInfoCase cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"malformed", R"({"CFBundleIdentifier": "com.example.app")"},
      {"array", R"(["CFBundleIdentifier", "com.example.app"])"},
      {"string", R"("com.example.app")"},
      {"null", "null"},
      {"trailing garbage", R"({"CFBundleIdentifier": "com.example.app"} x)"},
      {"invalid UTF-8 in a string", "{\"CFBundleIdentifier\": \"com.\xFF\"}"},
      {"one byte over the cap", objectOfSize(Bundle::maxInfoSize + 1)},
      {"deeply nested", std::string(200000, '[') + std::string(200000, ']')},
  };
  for (const auto& c : cases) {
    // All cases share one test, so the trace names the case that failed.
    SCOPED_TRACE(c.name);
    // The scratch directory is made fresh on each pass, so the file from one case is gone before
    // the next.
    const ScratchDirectory scratch;
    if (c.content) {
      writeFile(scratch.path() / "Info.json", *c.content);
    }
    const auto bundle = Bundle::load(scratch.path());
    // Together these show that a spoiled file reads as an empty object, not as null or an array.
    EXPECT_TRUE(bundle.info().is_object());
    EXPECT_TRUE(bundle.info().empty());
    EXPECT_EQ(bundle.identifier(), std::nullopt);
    // path() is kept even when no keys could be read.
    EXPECT_EQ(bundle.path(), scratch.path());
  }
}

TEST(Bundle, DirectoryInPlaceOfInfoJsonReadsAsNoKeys) {
  const ScratchDirectory scratch;
  // A directory where the file should be cannot be read as a file, and load still gives no keys
  // rather than failing.
  std::filesystem::create_directory(scratch.path() / "Info.json");
  EXPECT_TRUE(Bundle::load(scratch.path()).info().empty());
}

TEST(Bundle, InfoJsonAtTheCapIsRead) {
  const ScratchDirectory scratch;
  // Together with the "one byte over the cap" case, this makes the bound inclusive: a file of
  // exactly maxInfoSize bytes is read.
  writeFile(scratch.path() / "Info.json", objectOfSize(Bundle::maxInfoSize));
  EXPECT_EQ(Bundle::load(scratch.path()).identifier(), "com.example.padded");
}

TEST(Bundle, ValuesKeepTheirJsonTypes) {
  const ScratchDirectory scratch;
  writeFile(scratch.path() / "Info.json", R"({
    "CFBundleIdentifier": "com.example.app",
    "HalvoUpdatesEnabled": true,
    "HalvoDeployment": "YES",
    "HalvoCount": 3,
    "HalvoNested": {"key": "value"},
    "HalvoNull": null
  })");
  const auto bundle = Bundle::load(scratch.path());

  EXPECT_EQ(bundle.identifier(), "com.example.app");
  // info() keeps each value's JSON type, so a Boolean compares as true and a number as 3.
  EXPECT_EQ(bundle.info().at("HalvoUpdatesEnabled"), true);
  EXPECT_EQ(bundle.info().at("HalvoCount"), 3);
  EXPECT_EQ(bundle.info().at("HalvoNested").at("key"), "value");
  EXPECT_EQ(bundle.string("HalvoDeployment"), "YES");
  // Only JSON strings are strings: a Boolean true is not "YES", a number is not its text.
  EXPECT_EQ(bundle.string("HalvoUpdatesEnabled"), std::nullopt);
  EXPECT_EQ(bundle.string("HalvoCount"), std::nullopt);
  EXPECT_EQ(bundle.string("HalvoNested"), std::nullopt);
  // Null and absent keys give nullopt too, just as wrong types do.
  EXPECT_EQ(bundle.string("HalvoNull"), std::nullopt);
  EXPECT_EQ(bundle.string("HalvoMissing"), std::nullopt);
}

TEST(Bundle, IdentifierMustBeAString) {
  const ScratchDirectory scratch;
  writeFile(scratch.path() / "Info.json", R"({"CFBundleIdentifier": 42})");
  const auto bundle = Bundle::load(scratch.path());
  EXPECT_EQ(bundle.identifier(), std::nullopt);
  // The number is not turned into text for identifier(), but the raw value is still there in
  // info().
  EXPECT_EQ(bundle.info().at("CFBundleIdentifier"), 42);
}

TEST(Bundle, BuiltBundlesCarryTheirIdentifiersAndTheSameSharedConfiguration) {
  // The directories come from build-time macros, so this test reads the real bundles the build
  // produced.
  const auto app = Bundle::load(HALVO_APP_BUNDLE_DIR);
  const auto service = Bundle::load(HALVO_SERVICE_BUNDLE_DIR);

  EXPECT_EQ(app.identifier(), "com.vantrel.Halvo");
  EXPECT_EQ(service.identifier(), "com.vantrel.Halvo.NotificationService");
  // Both programs reach the same keyring items and lock file only when these agree.
  for (const char* key :
       {"HalvoPreviewHostBundleID", "HalvoPreviewKeychainGroup", "HalvoRenewalAppGroup"}) {
    SCOPED_TRACE(key);
    // ASSERT ends the test at the first missing key; without it, two nullopts would compare equal
    // and pass as agreement.
    ASSERT_TRUE(app.string(key).has_value());
    EXPECT_EQ(app.string(key), service.string(key));
  }
}

}  // namespace
}  // namespace halvo
