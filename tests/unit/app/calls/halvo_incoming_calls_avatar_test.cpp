/*
 * Tests HalvoIncomingCalls::avatar, which loads the current call's caller picture. It runs the
 * avatar script on the signed-in session page and hands the returned bytes to the picture decoder
 * fake named pictures. The shared fixture supplies the page, whose scripts answer with answerNext
 * or stay pending, plus the signed-in identity and the executor. Each test shows a call through a
 * poll, then starts a load. It checks that nothing is fetched unless call, user, page and path all
 * hold, that the listed changes while waiting throw the answer away, and that bytes are checked
 * both before and after decoding.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "app/calls/caller_avatar.h"
#include "app/calls/halvo_incoming_calls.h"
#include "avatar_bytes.h"
#include "incoming_calls_fixture.h"
#include "support/preview_scenario.h"
#include "support/run_task.h"

namespace halvo {
namespace {

using test::IncomingCallsTest;
using test::json;
using test::kUser;
using Outcome = test::FakeSessionPage::Outcome;

// Expected as the script's path argument: a relative path with one numeric v query item, the shape
// the refusal cases vary.
constexpr const char* kPath = "/api/halvo/members/member-1/avatar?v=3";

// A call is shown; its picture is then loaded through the avatar script, whose answer is
// `answerNext` (or stays pending while that is empty).
class IncomingCallAvatarTest : public IncomingCallsTest {
 protected:
  void show(json call) {
    // Answers the next poll with a one-call list. It then clears answerNext so the avatar script
    // stays pending unless a test sets an answer, and it counts the scripts run so far so that
    // later counts leave out the poll.
    answerNext = answer(json::array({std::move(call)}));
    pollNow();
    ASSERT_TRUE(calls->current());
    answerNext.reset();
    scriptsBefore = scriptsRun();
  }

  // A well-formed answer: the signed-in account and the bytes as base64.
  static Outcome avatarAnswer(const std::string& bytes) {
    return Outcome::value(json{{"account", kUser.toJson()}, {"image", test::base64(bytes)}});
  }

  test::Started<std::optional<Picture>> load() {
    // Starts the task and runs the executor until idle. On return the load has either finished or
    // is waiting on the page or the decoder.
    auto started = test::start(executor, calls->avatar(*calls->current()));
    executor.runUntilIdle();
    return started;
  }

  // Loads the current call's picture with `outcome` as the page's answer.
  std::optional<Picture> loadAnswered(const Outcome& outcome) {
    answerNext = outcome;
    auto started = load();
    EXPECT_TRUE(started.finished());
    // An unfinished load has already failed the EXPECT above; returning nullopt keeps a case loop
    // going.
    if (!started.finished()) return std::nullopt;
    return started.outcome().get();
  }

  std::size_t avatarScriptsRun() const { return scriptsRun() - scriptsBefore; }

  std::size_t scriptsBefore = 0;
  const std::string png = test::wholePng(640, 480);
};

TEST_F(IncomingCallAvatarTest, FetchesThePictureThroughTheAvatarScriptAndDecodesIt) {
  show(aCall());
  const auto picture = loadAnswered(avatarAnswer(png));
  // The result is exactly the decoder's answer.
  EXPECT_EQ(picture, pictures->answer);

  ASSERT_EQ(avatarScriptsRun(), 1u);
  EXPECT_EQ(page->calls.back().body, HalvoIncomingCalls::avatarScript());
  // The script receives the signed-in identity and the call's path as arguments.
  EXPECT_EQ(page->calls.back().arguments,
            (json{{"identity", {{"id", "user-1"}, {"workspaceId", "workspace-1"}}}, {"path", kPath}}));
  ASSERT_EQ(pictures->calls.size(), 1u);
  EXPECT_EQ(pictures->calls[0].bytes, png);
  EXPECT_EQ(pictures->calls[0].request.format, ImageFormat::png);
  // The decoder is told the format is PNG, with sides up to 4,096 and a 128-pixel thumbnail.
  EXPECT_EQ(pictures->calls[0].request.maxSide, 4'096u);
  EXPECT_EQ(pictures->calls[0].request.thumbnailSide, 128);
}

TEST_F(IncomingCallAvatarTest, NothingIsFetchedUnlessTheCallTheOwnerThePageAndThePathAllHold) {
  const struct {
    const char* name;
    std::optional<std::string> path;  // the call's picture path
    std::function<void(IncomingCallAvatarTest&)> change;
    // When set, the load asks for a copy of the current call with a different caller name.
    bool askForAnotherCall = false;
  } cases[] = {
      {"a call that is not current", kPath, [](IncomingCallAvatarTest&) {}, true},
      {"a call that stopped ringing", kPath,
       [](IncomingCallAvatarTest& t) { t.executor.advance(std::chrono::seconds(59)); }},
      {"another user signed in", kPath,
       [](IncomingCallAvatarTest& t) { t.signedIn = HalvoIdentity{"user-2", "workspace-1"}; }},
      {"no page", kPath, [](IncomingCallAvatarTest& t) { t.page.reset(); }},
      {"a loading page", kPath, [](IncomingCallAvatarTest& t) { t.page->loading = true; }},
      {"a page on a subdomain", kPath, [](IncomingCallAvatarTest& t) { t.page->setUrl("https://files.chat.example/"); }},
      // The host comparison here is exact.
      {"a page on the host in capitals", kPath, [](IncomingCallAvatarTest& t) { t.page->setUrl("https://CHAT.example/"); }},
      {"no path", std::nullopt, [](IncomingCallAvatarTest&) {}},
      {"a path with a host", "https://chat.example/api/halvo/members/member-1/avatar?v=3",
       [](IncomingCallAvatarTest&) {}},
      {"a path with a fragment", "/api/halvo/members/member-1/avatar?v=3#x", [](IncomingCallAvatarTest&) {}},
      {"a path with a second query item", "/api/halvo/members/member-1/avatar?v=3&s=1", [](IncomingCallAvatarTest&) {}},
      {"a version that is not a number", "/api/halvo/members/member-1/avatar?v=new", [](IncomingCallAvatarTest&) {}},
      // The page encodes the slash; the native check sees it decoded.
      {"a member id with a slash", "/api/halvo/members/a%2Fb/avatar?v=3", [](IncomingCallAvatarTest&) {}},
  };
  // Together, the path cases accept only a relative path with a single numeric v item and no
  // fragment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh poller for each case, since cases end rings, change users or drop the page.
    makePoller();
    json call = aCall();
    if (c.path) {
      call["callerAvatarPath"] = *c.path;
    } else {
      call.erase("callerAvatarPath");
    }
    show(call);
    HalvoIncomingCall asked = *calls->current();
    // Equality covers every field, so a changed name yields a call that is not the current one.
    if (c.askForAnotherCall) asked.callerName = "Someone else";
    // Kept so the original page's script count can be checked even after a case drops or replaces
    // it.
    auto held = page;
    c.change(*this);
    answerNext = avatarAnswer(png);
    auto started = test::start(executor, calls->avatar(asked));
    executor.runUntilIdle();
    ASSERT_TRUE(started.finished());
    EXPECT_EQ(started.outcome().get(), std::nullopt);
    // No script beyond the poll ran on the original page, and the decoder was never called.
    EXPECT_EQ(held->calls.size(), scriptsBefore);
    EXPECT_TRUE(pictures->calls.empty());
    pictures->calls.clear();
  }
}

TEST_F(IncomingCallAvatarTest, APictureThatArrivesAfterItsCallOrPageChangedIsThrownAway) {
  const struct {
    const char* name;
    std::function<void(IncomingCallAvatarTest&)> change;
  } cases[] = {
      {"a navigation to another page of the same origin",
       [](IncomingCallAvatarTest& t) { t.page->setUrl("https://chat.example/channels/random"); }},
      {"a page that started loading", [](IncomingCallAvatarTest& t) { t.page->loading = true; }},
      {"another page object at the same URL",
       [](IncomingCallAvatarTest& t) { t.page = std::make_shared<test::FakeSessionPage>(test::kPageUrl); }},
      {"the call dismissed", [](IncomingCallAvatarTest& t) { t.calls->dismiss(*t.calls->current()); }},
      {"a stop", [](IncomingCallAvatarTest& t) { t.calls->stop(); }},
      {"a stop and the same user adopted again",
       [](IncomingCallAvatarTest& t) {
         t.calls->stop();
         // Adopting the same user again must not revive the load started before the stop.
         t.answerNext = t.answer(json::array({t.aCall()}));
         t.pollNow();
         t.answerNext.reset();
       }},
      {"another user signed in",
       [](IncomingCallAvatarTest& t) { t.signedIn = HalvoIdentity{"user-2", "workspace-1"}; }},
      {"the ring ended", [](IncomingCallAvatarTest& t) { t.executor.advance(std::chrono::seconds(59)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makePoller();
    show(aCall());
    auto held = page;
    auto started = load();
    // The script is pending on the held page before the change.
    ASSERT_EQ(held->pendingCount(), 1u);
    c.change(*this);
    // The answer arrives only after the change, on the page held from before it.
    held->answerPending(avatarAnswer(png));
    executor.runUntilIdle();
    ASSERT_TRUE(started.finished());
    EXPECT_EQ(started.outcome().get(), std::nullopt);
  }
}

TEST_F(IncomingCallAvatarTest, AnAnswerThatIsNotAPicturesBytesGivesNoPicture) {
  // One byte over CallerAvatar::kMaxImageBytes, sent as base64 in the answer.
  const std::string tooLarge(CallerAvatar::kMaxImageBytes + 1, 'x');
  const struct {
    const char* name;
    Outcome outcome;
  } cases[] = {
      {"the script failed", Outcome::failure("AbortError: The operation was aborted.")},
      {"null", Outcome::value(nullptr)},
      {"another user's account",
       Outcome::value(json{{"account", {{"id", "user-2"}, {"workspaceId", "workspace-1"}}}, {"image", test::base64("x")}})},
      {"no account", Outcome::value(json{{"image", test::base64("x")}})},
      {"no image", Outcome::value(json{{"account", kUser.toJson()}})},
      {"an image that is not text", Outcome::value(json{{"account", kUser.toJson()}, {"image", json::array({1, 2})}})},
      {"an image with a line break",
       Outcome::value(json{{"account", kUser.toJson()}, {"image", test::base64(png).insert(4, "\r\n")}})},
      {"an empty image", Outcome::value(json{{"account", kUser.toJson()}, {"image", ""}})},
      {"an image of 262,145 bytes", avatarAnswer(tooLarge)},
  };
  // One shown call serves every case; each load runs with its own answer.
  show(aCall());
  for (const auto& c : cases) {
    EXPECT_EQ(loadAnswered(c.outcome), std::nullopt) << c.name;
  }
  // None of these answers reached the decoder.
  EXPECT_TRUE(pictures->calls.empty());
}

TEST_F(IncomingCallAvatarTest, BytesThatFailOurOwnChecksNeverReachTheDecoder) {
  const std::string jpeg = test::wholeJpeg(64, 64);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a GIF", test::gifHeader(64, 64) + std::string(32, '\0')},
      {"a PNG 4,097 pixels wide", test::wholePng(4097, 64)},
      {"a JPEG 4,097 pixels high", test::wholeJpeg(64, 4097)},
      {"an animated PNG", test::wholePng(64, 64, test::animationControl(3))},
      {"an animated WebP",
       test::webpFile(test::webpExtendedChunk(0x02, 64, 64) + test::webpLossyChunk(64, 64))},
      {"a cut-off PNG", png.substr(0, png.size() - 12)},
      {"a cut-off JPEG", jpeg.substr(0, jpeg.size() - 2)},
      {"bytes of no image format", "GIF? no, just text"},
  };
  // The GIF, the 4,097-pixel sides (one over the 4,096 maximum), the animations, the truncations
  // and the unknown bytes are all refused from the raw bytes, before any decode.
  show(aCall());
  for (const auto& c : cases) {
    EXPECT_EQ(loadAnswered(avatarAnswer(c.bytes)), std::nullopt) << c.name;
  }
  EXPECT_TRUE(pictures->calls.empty());
}

TEST_F(IncomingCallAvatarTest, ADecoderAnswerLargerThanAThumbnailIsRefused) {
  show(aCall());
  // 129 pixels wide is one over the 128 thumbnail side.
  pictures->answer = Picture{129, 1, std::vector<std::uint8_t>(129 * 4, 0)};
  EXPECT_EQ(loadAnswered(avatarAnswer(png)), std::nullopt);
  // 2x2 pixels at four bytes each need 16 bytes, so a 4-byte buffer is refused.
  pictures->answer = Picture{2, 2, std::vector<std::uint8_t>(4, 0)};
  EXPECT_EQ(loadAnswered(avatarAnswer(png)), std::nullopt);
  // When the decoder gives no picture, the load gives none either.
  pictures->answer.reset();
  EXPECT_EQ(loadAnswered(avatarAnswer(png)), std::nullopt);
  // Each load did reach the decoder, so these refusals come from checking its answer.
  EXPECT_EQ(pictures->calls.size(), 3u);
}

TEST_F(IncomingCallAvatarTest, AChangeWhileThePictureDecodesThrowsItAway) {
  show(aCall());
  // The decoder holds its answer until settlePending, so the load waits inside decoding.
  pictures->holding = true;
  answerNext = avatarAnswer(png);
  auto started = load();
  ASSERT_EQ(pictures->calls.size(), 1u);
  ASSERT_FALSE(started.finished());
  calls->dismiss(*calls->current());
  // A well-formed 2x1 picture of 8 bytes still comes back as nothing, because the call was
  // dismissed meanwhile.
  pictures->settlePending(Picture{2, 1, std::vector<std::uint8_t>(8, 0)});
  executor.runUntilIdle();
  ASSERT_TRUE(started.finished());
  EXPECT_EQ(started.outcome().get(), std::nullopt);
}

TEST_F(IncomingCallAvatarTest, ACancelledOrOrphanedLoadGivesNothing) {
  show(aCall());
  auto cancelled = load();
  // Cancelling before the page answers leaves the task finished with nothing.
  cancelled.cancel();
  page->answerPending(avatarAnswer(png));
  executor.runUntilIdle();
  ASSERT_TRUE(cancelled.finished());
  EXPECT_EQ(cancelled.outcome().get(), std::nullopt);

  auto orphaned = load();
  // Destroying the poller while the script is pending orphans the load.
  calls.reset();
  page->answerPending(avatarAnswer(png));
  executor.runUntilIdle();
  ASSERT_TRUE(orphaned.finished());
  EXPECT_EQ(orphaned.outcome().get(), std::nullopt);
  // Neither load reached the decoder.
  EXPECT_TRUE(pictures->calls.empty());
}

}  // namespace
}  // namespace halvo
