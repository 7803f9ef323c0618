/*
 * Checks HalvoWebOrigins, which derives the sign-in, step-up and trusted origins from the
 * configured HalvoOrigins and uses them to judge pages, frames, security origins, open-target
 * scripts and deep links. Each test configures HalvoOrigins from a MapEnvironment and a bundle
 * path, then calls HalvoWebOrigins' static functions. That configuration is global, so the fixture
 * configures again before and after every test. The environment object is shared with the
 * configuration, which is how variables set later can still change what some calls return.
 */
#include "app/web/halvo_origins_web.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/url.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "shared/halvo_origins.h"

namespace halvo {
namespace {

// Build-time macros supply the real origins, so these tests follow whichever deployment the build
// targets; they are used only by name.
const std::string kProduction = HALVO_PRODUCTION_ORIGIN;
const std::string kDevelopment = HALVO_DEVELOPMENT_ORIGIN;
const std::string kProductionAuth = HALVO_PRODUCTION_AUTH_ORIGIN;
const std::string kDevelopmentAuth = HALVO_DEVELOPMENT_AUTH_ORIGIN;
const std::string kChallengeHost = HALVO_CHALLENGE_PROVIDER_HOST;

// Records a test failure when the text does not parse, yet still returns some Url. The case then
// fails on its own assertion instead of dereferencing an empty optional.
Url url(const std::string& text) {
  std::optional<Url> parsed = Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : *Url::parse("invalid:");
}

// The host of an origin constant ("https://" and the host).
std::string hostOf(const std::string& origin) {
  // Precondition: the constant begins with the https scheme and "://". That prefix is 8 characters
  // long, and everything after it is returned as the host.
  return origin.substr(std::string("https://").size());
}

class HalvoWebOriginsTest : public ::testing::Test {
 protected:
  void SetUp() override { configure(); }
  // Swaps in an empty environment and configures again, so no production origin or override set by
  // one test leaks into the next.
  void TearDown() override {
    environment_ = std::make_shared<MapEnvironment>();
    configure();
  }

  // A development deployment unless HALVO_ORIGIN says otherwise; the auth overrides are read at
  // every use, so tests may set them after configuring.
  void configure() {
    // The bundle path never exists, so no bundle setting applies and the deployment falls back to
    // development. Passing environment_ shares it, which lets later set calls on it reach per-call
    // reads.
    HalvoOrigins::configure(environment_, Bundle::load(::testing::TempDir() + "/no-such-bundle"));
  }

  void configureProduction() {
    environment_->set("HALVO_ORIGIN", kProduction);
    configure();
  }

  // Shared with HalvoOrigins by configure(); TearDown replaces it with a fresh empty map.
  std::shared_ptr<MapEnvironment> environment_ = std::make_shared<MapEnvironment>();
};

// Each fixed auth origin must be a scheme and host only, with no explicit port and an empty path.
// This lets page matching rest on host and effective port alone.
TEST_F(HalvoWebOriginsTest, FixedAuthOriginsAreBareHttpsHosts) {
  for (const std::string& origin : {kProductionAuth, kDevelopmentAuth}) {
    const Url parsed = url(origin);
    EXPECT_EQ(parsed.scheme(), "https");
    EXPECT_TRUE(parsed.host());
    EXPECT_FALSE(parsed.port());
    EXPECT_EQ(parsed.path(), "");
  }
  EXPECT_NE(kProductionAuth, kDevelopmentAuth);
}

// By default auth() is the development auth origin, while stepUp() is the production auth origin
// in both deployments.
TEST_F(HalvoWebOriginsTest, AuthFollowsTheCurrentOriginAndStepUpStaysOnProduction) {
  EXPECT_EQ(HalvoWebOrigins::auth().absoluteString(), kDevelopmentAuth);
  EXPECT_EQ(HalvoWebOrigins::stepUp().absoluteString(), kProductionAuth);

  configureProduction();
  EXPECT_EQ(HalvoWebOrigins::auth().absoluteString(), kProductionAuth);
  EXPECT_EQ(HalvoWebOrigins::stepUp().absoluteString(), kProductionAuth);
}

TEST_F(HalvoWebOriginsTest, AuthMovesWhenTheCurrentOriginMovesToProduction) {
  // The process id in the directory name keeps parallel runs apart. The deployment named in
  // Info.json starts auth on development, as the first expectation shows, yet still lets set()
  // move the current origin.
  const std::filesystem::path bundle = std::filesystem::path(::testing::TempDir()) /
                                       ("halvo-web-origins-" + std::to_string(::getpid()));
  std::filesystem::create_directories(bundle);
  std::ofstream(bundle / "Info.json") << R"({"HalvoDeployment":"production-with-dev-fallback"})";
  HalvoOrigins::configure(environment_, Bundle::load(bundle));
  // The checks below still see the bundle's deployment after the directory is gone, so configure
  // reads it up front.
  std::filesystem::remove_all(bundle);

  EXPECT_EQ(HalvoWebOrigins::auth().absoluteString(), kDevelopmentAuth);
  // Moving the current origin at run time moves auth() with it, with no new configure call.
  ASSERT_TRUE(HalvoOrigins::set(kProduction));
  EXPECT_EQ(HalvoWebOrigins::auth().absoluteString(), kProductionAuth);
  EXPECT_EQ(HalvoWebOrigins::stepUp().absoluteString(), kProductionAuth);
}

// An upper-cased production host no longer equals the production constant, and auth stays on
// development. So the production auth origin needs an exact string match, not a case-blind host
// comparison.
TEST_F(HalvoWebOriginsTest, OnlyTheExactProductionHostSelectsTheProductionAuthOrigin) {
  std::string upper = hostOf(kProduction);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  environment_->set("HALVO_ORIGIN", "https://" + upper);
  configure();
  EXPECT_EQ(HalvoWebOrigins::auth().absoluteString(), kDevelopmentAuth);
}

TEST_F(HalvoWebOriginsTest, AuthOverrideMustBeAnHttpsOriginWithoutUserInformation) {
  const struct {
    const char* value;
    bool used;
  } cases[] = {
      {"https://login.staging.example:8443", true},
      {"https://login.staging.example/base", true},
      {"http://login.staging.example", false},
      {"https://user@login.staging.example", false},
      {"https:///login", false},
      {"login.staging.example", false},
      {"", false},
  };
  // Runs every override under both deployments. An accepted value wins in either one; a refused
  // value falls back to that deployment's fixed auth origin. For example, the plain http value
  // yields the development auth origin on the first pass and the production one on the second.
  for (const bool production : {false, true}) {
    environment_->unset("HALVO_ORIGIN");
    if (production) environment_->set("HALVO_ORIGIN", kProduction);
    configure();
    for (const auto& c : cases) {
      // This is set after configure, which only has an effect because auth() reads the override at
      // each call.
      environment_->set("HALVO_AUTH_ORIGIN", c.value);
      const std::string expected = c.used       ? c.value
                                   : production ? kProductionAuth
                                                : kDevelopmentAuth;
      // Accepted overrides come back exactly as given, explicit port or path included.
      EXPECT_EQ(HalvoWebOrigins::auth().absoluteString(), expected) << c.value;
    }
  }
}

// stepUp() is resolved when configure runs. A later change to the variable is ignored until the
// next configure, and an http value refused at that point leaves the production auth origin.
TEST_F(HalvoWebOriginsTest, StepUpIsWorkedOutOnceForTheConfiguration) {
  environment_->set("HALVO_STEPUP_ORIGIN", "https://stepup.staging.example");
  configure();
  EXPECT_EQ(HalvoWebOrigins::stepUp().absoluteString(), "https://stepup.staging.example");
  environment_->set("HALVO_STEPUP_ORIGIN", "https://other.staging.example");
  EXPECT_EQ(HalvoWebOrigins::stepUp().absoluteString(), "https://stepup.staging.example");

  environment_->set("HALVO_STEPUP_ORIGIN", "http://stepup.staging.example");
  configure();
  EXPECT_EQ(HalvoWebOrigins::stepUp().absoluteString(), kProductionAuth);
}

// isSameOrigin lower-cases hosts, fills in the default port, and ignores scheme and path. Two URLs
// without any host count as the same.
TEST_F(HalvoWebOriginsTest, SameOriginComparesLowerCaseHostsAndEffectivePorts) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://a.example", "https://A.Example/path", true},
      {"https://a.example", "http://a.example", true},  // schemes are not compared
      {"https://a.example", "https://a.example:443", true},
      {"https://a.example", "https://a.example:8443", false},
      {"https://a.example", "https://b.a.example", false},
      {"about:blank", "about:srcdoc", true},  // two missing hosts
      {"about:blank", "https://a.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HalvoWebOrigins::isSameOrigin(url(c.a), url(c.b)), c.same) << c.a << " " << c.b;
  }
}

// In development, sign-in pages are four exact paths on the auth origin. One trailing slash is
// allowed but not two, path case matters, any query or fragment is ignored, and the default port
// may be written or omitted.
TEST_F(HalvoWebOriginsTest, SignInPagesInADevelopmentDeployment) {
  const std::string auth = kDevelopmentAuth;
  const std::string authHost = hostOf(kDevelopmentAuth);
  const struct {
    std::string url;
    bool signIn;
  } cases[] = {
      {auth + "/login", true},
      {auth + "/otp-verification", true},
      {auth + "/staff-passkey", true},
      {auth + "/logout", true},
      {auth + "/login/", true},
      {auth + "/logout/", true},
      {auth + "/login//", false},
      {auth + "/", false},
      {auth, false},
      {auth + "/login/extra", false},
      {auth + "/Login", false},
      {auth + "/login?next=/home#top", true},
      {auth + ":443/login", true},
      {auth + ":8443/login", false},
      {"http://" + authHost + "/login", false},
      {"https://user@" + authHost + "/login", false},
      {"https://sub." + authHost + "/login", false},
      // The step-up origin stays the production auth origin, where only its own page counts.
      {kProductionAuth + "/staff-passkey", true},
      {kProductionAuth + "/staff-passkey/", true},
      {kProductionAuth + "/login", false},
      {kProductionAuth + "/logout", false},
      {kDevelopment + "/login", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HalvoWebOrigins::isAuthPage(url(c.url)), c.signIn) << c.url;
  }
  // Host case does not matter here: an upper-case auth host with a trailing-slash path still
  // counts.
  std::string upper = authHost;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(HalvoWebOrigins::isAuthPage(url("https://" + upper + "/otp-verification/")));
}

// In production, the same four paths count only on the production auth origin and never on the
// development one.
TEST_F(HalvoWebOriginsTest, SignInPagesInAProductionDeployment) {
  configureProduction();
  for (const char* path : {"/login", "/otp-verification", "/staff-passkey", "/logout"}) {
    EXPECT_TRUE(HalvoWebOrigins::isAuthPage(url(kProductionAuth + path))) << path;
    EXPECT_FALSE(HalvoWebOrigins::isAuthPage(url(kDevelopmentAuth + path))) << path;
  }
}

// The overrides replace both origins. The login override keeps its explicit port, so the
// default-port form does not match. The step-up page counts only on its override host, no longer
// on the production auth origin.
TEST_F(HalvoWebOriginsTest, SignInPagesFollowTheOverrides) {
  environment_->set("HALVO_AUTH_ORIGIN", "https://login.staging.example:8443");
  environment_->set("HALVO_STEPUP_ORIGIN", "https://passkey.staging.example");
  configure();
  EXPECT_TRUE(HalvoWebOrigins::isAuthPage(url("https://login.staging.example:8443/login")));
  EXPECT_FALSE(HalvoWebOrigins::isAuthPage(url("https://login.staging.example/login")));
  EXPECT_FALSE(HalvoWebOrigins::isAuthPage(url(kDevelopmentAuth + "/login")));
  EXPECT_TRUE(HalvoWebOrigins::isAuthPage(url("https://passkey.staging.example/staff-passkey")));
  EXPECT_FALSE(HalvoWebOrigins::isAuthPage(url(kProductionAuth + "/staff-passkey")));
}

// about:srcdoc passes under a trusted or sign-in main document, and never without one. A blob
// frame passes only when its inner origin equals the main document's host exactly, in letter case
// too. The challenge host passes as a bare https host on the default port, in any case. Every
// frame under an unrelated main document is refused.
TEST_F(HalvoWebOriginsTest, FramesNeedATrustedMainDocumentOrASignInPage) {
  const std::optional<Url> trusted = url(kDevelopment + "/app");
  const std::optional<Url> signIn = url(kDevelopmentAuth + "/login");
  const std::optional<Url> elsewhere = url("https://elsewhere.example/");
  const std::optional<Url> none;
  // A blob URL whose inner origin is the development origin. It passes under the trusted page but
  // not under the sign-in page, whose host differs.
  const std::string blobHere = "blob:" + kDevelopment + "/7d1b";
  const std::string challenge = "https://" + kChallengeHost + "/frame?sitekey=1";
  std::string upperChallenge = kChallengeHost;
  for (char& c : upperChallenge) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const struct {
    const char* name;
    std::string frame;
    std::optional<Url> main;
    bool allowed;
  } cases[] = {
      {"srcdoc in trusted page", "about:srcdoc", trusted, true},
      {"srcdoc in sign-in page", "about:srcdoc", signIn, true},
      {"srcdoc in other page", "about:srcdoc", elsewhere, false},
      {"srcdoc without main document", "about:srcdoc", none, false},
      {"blank in sign-in page", "about:blank", signIn, true},
      {"blank with fragment", "about:blank#x", trusted, false},
      {"trusted subdomain in sign-in page", "https://files." + hostOf(kDevelopment) + "/x", signIn,
       true},
      {"trusted frame in other page", kDevelopment + "/x", elsewhere, false},
      {"blob of the main host", blobHere, trusted, true},
      {"blob of the main host in sign-in page", blobHere, signIn, false},
      {"blob of a trusted subdomain", "blob:https://files." + hostOf(kDevelopment) + "/7d1b",
       trusted, false},
      {"blob of the main host in other letter case",
       "blob:https://" + std::string(hostOf(kDevelopment)).replace(0, 1, "X") + "/7d1b", trusted,
       false},
      {"blob on another port", "blob:https://" + hostOf(kDevelopment) + ":8443/7d1b", trusted,
       false},
      {"blob over http", "blob:http://" + hostOf(kDevelopment) + "/7d1b", trusted, false},
      {"blob of another site", "blob:https://elsewhere.example/7d1b", trusted, false},
      {"challenge in sign-in page", challenge, signIn, true},
      {"challenge in trusted page", challenge, trusted, true},
      {"challenge on port 443", "https://" + kChallengeHost + ":443/frame", signIn, true},
      {"challenge on port 8443", "https://" + kChallengeHost + ":8443/frame", signIn, false},
      {"challenge host in upper case", "https://" + upperChallenge + "/frame", signIn, true},
      {"challenge over http", "http://" + kChallengeHost + "/frame", signIn, false},
      {"challenge with user", "https://u@" + kChallengeHost + "/frame", signIn, false},
      {"challenge subdomain", "https://x." + kChallengeHost + "/frame", signIn, false},
      {"challenge in other page", challenge, elsewhere, false},
      {"other site", "https://elsewhere.example/", trusted, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HalvoWebOrigins::isAllowedFrame(url(c.frame), c.main), c.allowed) << c.name;
  }
}

// Blob checks compare effective ports, so an explicit 443 on the main document equals the blob's
// missing port. A blob on a trusted subdomain passes when the main document is on that same
// subdomain.
TEST_F(HalvoWebOriginsTest, BlobFramesCompareEffectivePortsWithTheMainDocument) {
  const std::string host = hostOf(kDevelopment);
  EXPECT_TRUE(HalvoWebOrigins::isAllowedFrame(url("blob:https://" + host + "/1"),
                                              url("https://" + host + ":443/app")));
  EXPECT_TRUE(HalvoWebOrigins::isAllowedFrame(url("blob:https://files." + host + "/1"),
                                              url("https://files." + host + "/app")));
}

// isTrusted takes protocol, host and port separately. The protocol must be exactly lower-case
// https, and the host must be the trusted host or a subdomain of it, in any case. Prefix and
// suffix look-alikes are refused, as is an empty host.
TEST_F(HalvoWebOriginsTest, SecurityOriginTrustTakesPortZeroAsTheDefault) {
  const std::string host = hostOf(kDevelopment);
  std::string upper = host;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string protocol;
    std::string host;
    int port;
    bool trusted;
  } cases[] = {
      {"https", host, 0, true},
      {"https", host, 443, true},
      {"https", host, 8443, false},
      {"http", host, 0, false},
      {"HTTPS", host, 0, false},
      {"https", "media." + host, 0, true},
      {"https", upper, 0, true},
      {"https", "evil" + host, 0, false},
      {"https", host + ".evil.example", 0, false},
      {"https", "", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HalvoWebOrigins::isTrusted(c.protocol, c.host, c.port), c.trusted)
        << c.protocol << "://" << c.host << ":" << c.port;
  }

  // With the origin on port 8443, only 8443 is trusted: port 0 behaves like 443 and no longer
  // matches.
  environment_->set("HALVO_ORIGIN", "https://staging.example:8443");
  configure();
  EXPECT_TRUE(HalvoWebOrigins::isTrusted("https", "staging.example", 8443));
  EXPECT_FALSE(HalvoWebOrigins::isTrusted("https", "staging.example", 0));
}

// A script is built only for the lower-case kinds message, call and event, and only for a
// non-empty UTF-8 identifier of at most 2048 characters.
TEST_F(HalvoWebOriginsTest, OpenTargetScriptRefusesWhatThePageCannotOpen) {
  const struct {
    const char* name;
    std::string kind;
    std::string id;
    bool built;
  } cases[] = {
      {"message", "message", "m-1", true},
      {"call", "call", "c-1", true},
      {"event", "event", "e-1", true},
      {"empty identifier", "message", "", false},
      {"2048 characters", "message", std::string(2048, 'a'), true},
      {"2049 characters", "message", std::string(2049, 'a'), false},
      {"kind conversation", "conversation", "m-1", false},
      {"kind in other case", "Message", "m-1", false},
      {"identifier not UTF-8", "message", "a\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HalvoWebOrigins::openTargetScript(c.kind, c.id).has_value(), c.built) << c.name;
  }
  // Counted in characters as people see them, not in bytes.
  std::string flags;
  // Each flag is two code points of four UTF-8 bytes each, so 2048 flags take 16384 bytes yet
  // still pass. One added character tips the count past 2048.
  for (int i = 0; i < 2048; ++i) flags += "🇫🇷";
  EXPECT_TRUE(HalvoWebOrigins::openTargetScript("call", flags));
  EXPECT_FALSE(HalvoWebOrigins::openTargetScript("call", flags + "a"));
}

// The identifier holds a quote, a closing script tag, a line separator and a backslash. The
// expected literal puts its keys in sorted order, escapes the slash of the closing tag, and writes
// the separator as an escape.
TEST_F(HalvoWebOriginsTest, OpenTargetScriptHoldsTheTargetAsOneJsonLiteral) {
  // The page-script test under node runs the script with this same literal.
  const std::optional<std::string> script =
      HalvoWebOrigins::openTargetScript("message", "q\"</script>\u2028\\");
  ASSERT_TRUE(script);
  EXPECT_NE(script->find(R"(const target = {"id":"q\"<\/script>\u2028\\","kind":"message"};)"),
            std::string::npos)
      << *script;
  // The placeholder must be gone, and no raw line separator may remain anywhere in the script.
  EXPECT_EQ(script->find("__HALVO_OPEN_TARGET__"), std::string::npos);
  EXPECT_EQ(script->find("\u2028"), std::string::npos);
  EXPECT_NE(script->find("window.__halvoOpen(target)"), std::string::npos);
}

// The conversation host maps to the message kind, while call and event keep their names. A link is
// accepted only with a lower-case scheme and host, no port, user, query or fragment (even an empty
// one), and a single path segment. A dot or a percent escape in that segment is refused.
TEST_F(HalvoWebOriginsTest, DeepLinksMapHostsToKinds) {
  // 256 characters is the longest identifier accepted; one more is refused.
  const std::string longest(256, 'a');
  const struct {
    std::string link;
    std::optional<NativeOpenTarget> target;
  } cases[] = {
      {"halvo://conversation/abc", NativeOpenTarget{"message", "abc"}},
      {"halvo://call/Room_1-x", NativeOpenTarget{"call", "Room_1-x"}},
      {"halvo://event/e9", NativeOpenTarget{"event", "e9"}},
      {"halvo://call/" + longest, NativeOpenTarget{"call", longest}},
      {"halvo://call/" + longest + "a", std::nullopt},
      {"halvo://Conversation/abc", std::nullopt},
      {"halvo://CALL/abc", std::nullopt},
      {"halvo://message/abc", std::nullopt},
      {"HALVO://call/abc", std::nullopt},
      {"https://call/abc", std::nullopt},
      {"halvo://call/abc?x=1", std::nullopt},
      {"halvo://call/abc?", std::nullopt},
      {"halvo://call/abc#top", std::nullopt},
      {"halvo://call/abc#", std::nullopt},
      {"halvo://call:8080/abc", std::nullopt},
      {"halvo://user@call/abc", std::nullopt},
      {"halvo://call/", std::nullopt},
      {"halvo://call", std::nullopt},
      {"halvo://call/a/b", std::nullopt},
      {"halvo://call/a.b", std::nullopt},
      {"halvo://call/a%20b", std::nullopt},
      {"halvo://call//abc", std::nullopt},
      {"halvo:call/abc", std::nullopt},
      {"halvo:///abc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HalvoWebOrigins::parseDeepLink(url(c.link)), c.target) << c.link;
  }
}

}  // namespace
}  // namespace halvo
