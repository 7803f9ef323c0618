#include "shared/halvo_origins.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/url.h"
#include "platform/bundle.h"
#include "platform/environment.h"

namespace halvo {
namespace {

const std::string kProduction = HALVO_PRODUCTION_ORIGIN;
const std::string kDevelopment = HALVO_DEVELOPMENT_ORIGIN;

// A bundle directory whose Info.json holds the given JSON text; none when `info` is empty.
class BundleDir {
 public:
  explicit BundleDir(const std::string& info) {
    path_ = std::filesystem::path(::testing::TempDir()) /
            ("halvo-origins-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
    if (!info.empty()) std::ofstream(path_ / "Info.json") << info;
  }
  ~BundleDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Bundle bundle() const { return Bundle::load(path_); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

const char* const kFallbackInfo = R"({"HalvoDeployment":"production-with-dev-fallback"})";

class HalvoOriginsTest : public ::testing::Test {
 protected:
  void configure(std::optional<std::string> origin, const std::string& info = "") {
    auto environment = std::make_shared<MapEnvironment>();
    if (origin) environment->set("HALVO_ORIGIN", *origin);
    const BundleDir dir(info);
    HalvoOrigins::configure(environment, dir.bundle());
  }

  // Later tests in this process start from a plain configuration, not from this test's.
  void TearDown() override { configure(std::nullopt); }

  static Url url(const std::string& text) {
    std::optional<Url> parsed = Url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : *Url::parse("invalid:");
  }
};

TEST_F(HalvoOriginsTest, FixedOriginsAreBareHttpsHosts) {
  for (const bool dev : {false, true}) {
    const Url& origin = HalvoOrigins::origin(dev);
    EXPECT_EQ(origin.absoluteString(), dev ? kDevelopment : kProduction);
    EXPECT_EQ(origin.scheme(), "https");
    EXPECT_TRUE(origin.host());
    EXPECT_FALSE(origin.port());
    EXPECT_EQ(origin.path(), "");
    EXPECT_FALSE(origin.query());
    EXPECT_FALSE(origin.fragment());
  }
  EXPECT_NE(kProduction, kDevelopment);
}

TEST_F(HalvoOriginsTest, WithoutOverrideOrDeploymentOnlyTheDevelopmentOriginIsKnown) {
  configure(std::nullopt);
  EXPECT_EQ(HalvoOrigins::current().absoluteString(), kDevelopment);
  EXPECT_FALSE(HalvoOrigins::environmentOverride());
  EXPECT_FALSE(HalvoOrigins::usesDevFallback());
  EXPECT_TRUE(HalvoOrigins::isKnown(kDevelopment));
  EXPECT_FALSE(HalvoOrigins::isKnown(kProduction));
  EXPECT_FALSE(HalvoOrigins::set(kProduction));
  EXPECT_EQ(HalvoOrigins::current().absoluteString(), kDevelopment);
}

TEST_F(HalvoOriginsTest, TheFallbackDeploymentKnowsBothFixedOriginsWhateverIsCurrent) {
  configure(std::nullopt, kFallbackInfo);
  EXPECT_TRUE(HalvoOrigins::usesDevFallback());
  EXPECT_EQ(HalvoOrigins::current().absoluteString(), kDevelopment);
  EXPECT_TRUE(HalvoOrigins::isKnown(kProduction));
  EXPECT_TRUE(HalvoOrigins::set(kProduction));
  EXPECT_EQ(HalvoOrigins::current().absoluteString(), kProduction);
  EXPECT_TRUE(HalvoOrigins::isKnown(kDevelopment));
  EXPECT_FALSE(HalvoOrigins::isKnown("https://elsewhere.example"));
  EXPECT_FALSE(HalvoOrigins::set("https://elsewhere.example"));
  EXPECT_EQ(HalvoOrigins::current().absoluteString(), kProduction);
}

TEST_F(HalvoOriginsTest, OnlyTheExactDeploymentStringTurnsTheFallbackOn) {
  const std::string infos[] = {
      R"({"HalvoDeployment":"Production-with-dev-fallback"})",
      R"({"HalvoDeployment":"production-with-dev-fallback "})",
      R"({"HalvoDeployment":"production"})",
      R"({"HalvoDeployment":true})",
      R"({"HalvoDeployment":["production-with-dev-fallback"]})",
      R"({"Nested":{"HalvoDeployment":"production-with-dev-fallback"}})",
      "not json",
  };
  for (const std::string& info : infos) {
    configure(std::nullopt, info);
    EXPECT_FALSE(HalvoOrigins::usesDevFallback()) << info;
    EXPECT_FALSE(HalvoOrigins::isKnown(kProduction)) << info;
  }
}

TEST_F(HalvoOriginsTest, InvalidOverridesAreIgnored) {
  const std::string overrides[] = {
      "http://staging.example",
      "HTTPS://staging.example",
      "https://user@staging.example",
      "https://user:secret@staging.example",
      "https://:secret@staging.example",
      "https://@staging.example",
      "https:///path",
      "https:staging.example",
      "https://",
      "staging.example",
      "https://staging example",
      "",
  };
  for (const std::string& value : overrides) {
    for (const bool fallback : {false, true}) {
      configure(value, fallback ? kFallbackInfo : "");
      EXPECT_FALSE(HalvoOrigins::environmentOverride()) << value;
      EXPECT_EQ(HalvoOrigins::current().absoluteString(), kDevelopment) << value;
      EXPECT_EQ(HalvoOrigins::usesDevFallback(), fallback) << value;
    }
  }
}

TEST_F(HalvoOriginsTest, AValidOverrideIsKeptUnchangedAndTurnsTheFallbackOff) {
  const std::string value = "https://Staging.example:8443/app/";
  configure(value, kFallbackInfo);
  EXPECT_EQ(HalvoOrigins::environmentOverride(), value);
  EXPECT_EQ(HalvoOrigins::current().absoluteString(), value);
  EXPECT_FALSE(HalvoOrigins::usesDevFallback());
  EXPECT_TRUE(HalvoOrigins::isKnown(value));
  EXPECT_FALSE(HalvoOrigins::isKnown(kProduction));
  EXPECT_FALSE(HalvoOrigins::isKnown(kDevelopment));
  EXPECT_FALSE(HalvoOrigins::set(kDevelopment));
}

TEST_F(HalvoOriginsTest, KnownOriginsCompareExactly) {
  configure(std::nullopt, kFallbackInfo);
  const std::string refused[] = {
      kDevelopment + "/",    kProduction + "/",
      kDevelopment + ":443", "HTTPS" + kDevelopment.substr(5),
      kDevelopment + " ",    "",
  };
  for (const std::string& text : refused) EXPECT_FALSE(HalvoOrigins::isKnown(text)) << text;

  configure("https://staging.example/");
  EXPECT_TRUE(HalvoOrigins::isKnown("https://staging.example/"));
  EXPECT_FALSE(HalvoOrigins::isKnown("https://staging.example"));
}

TEST_F(HalvoOriginsTest, TrustsTheOriginHostAndItsSubdomainsOnly) {
  configure("https://app.halvo.example");
  const struct {
    const char* url;
    bool trusted;
  } cases[] = {
      {"https://app.halvo.example", true},
      {"https://app.halvo.example/channel/1?x=1#top", true},
      {"https://APP.Halvo.Example/", true},
      {"https://files.app.halvo.example/a", true},
      {"https://a.b.app.halvo.example", true},
      {"https://app.halvo.example:443/", true},
      {"https://app.halvo.example:/", true},
      {"https://app.halvo.example:8443/", false},
      {"https://evilapp.halvo.example", false},
      {"https://halvo.example", false},
      {"https://app.halvo.example.evil.example", false},
      {"http://app.halvo.example", false},
      {"HTTPS://app.halvo.example", false},
      {"wss://app.halvo.example", false},
      {"https://user@app.halvo.example", false},
      {"https://:pw@app.halvo.example", false},
      {"https:///app.halvo.example", false},
      {"https:app.halvo.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HalvoOrigins::isTrusted(url(c.url)), c.trusted) << c.url;
  }
}

TEST_F(HalvoOriginsTest, TrustComparesEffectivePortsWithTheOrigin) {
  configure("https://staging.example:8443");
  EXPECT_TRUE(HalvoOrigins::isTrusted(url("https://staging.example:8443/x")));
  EXPECT_FALSE(HalvoOrigins::isTrusted(url("https://staging.example/x")));
  EXPECT_FALSE(HalvoOrigins::isTrusted(url("https://staging.example:443/x")));

  configure("https://staging.example:443");
  EXPECT_TRUE(HalvoOrigins::isTrusted(url("https://staging.example/x")));
}

TEST_F(HalvoOriginsTest, TrustFollowsTheCurrentOrigin) {
  configure(std::nullopt, kFallbackInfo);
  const Url productionPage = url(kProduction + "/home");
  EXPECT_FALSE(HalvoOrigins::isTrusted(productionPage));
  ASSERT_TRUE(HalvoOrigins::set(kProduction));
  EXPECT_TRUE(HalvoOrigins::isTrusted(productionPage));
  EXPECT_FALSE(HalvoOrigins::isTrusted(url(kDevelopment + "/home")));
}

}  // namespace
}  // namespace halvo
