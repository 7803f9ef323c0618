/*
 * Tests when and how the push coordinator turns a page's request into a local notification. It
 * covers the rule that holds alerts back for 75 s after this device's token is acknowledged or a
 * sign-in renews the session, the text limits, the open target carried in userInfo, the preview
 * fetched for message targets, and the cases that drop or strip an alert. The fixture routes the
 * coordinator's preview hooks to a PreviewScript, which scripts each answer and records what was
 * asked, and reads `showing` for the visibility check. Posting is asynchronous, so tests drive the
 * executor with runUntilIdle or advance before they inspect the fake center's `added` list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/notifications/push_coordinator.h"
#include "base/sleep.h"
#include "push_coordinator_fixture.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Answer;

// The signed-in identity the tests expect; aPreview defaults to it and targetInfo spells out its
// two parts, so a preview for any other identity counts as another account's.
const HalvoIdentity kAccount{"user-1", "workspace-1"};
const std::string kMessageId = "5b0c8f0e-6a3f-4d8e-9a55-2f1c4e7d9b10";

// What the stored preview context, the preview request and the image attachment answer.
struct PreviewScript {
  // When false the context hook returns nothing, so no installation can be read before or after
  // the fetch.
  bool contextStored = true;
  // Installation read from the stored context; tests change it between the fetch and the post so
  // the two readings differ.
  std::optional<Uuid> epoch;
  std::optional<NotificationPreview> preview;
  bool previewFails = false;
  // A positive delay keeps the fetch suspended until the executor's clock is advanced that far,
  // which leaves a window for a test to change the session, account or page visibility.
  Duration previewDelay{0};
  // Defaults to a usable image, so a preview with an image ends up with an imagePath; resetting it
  // makes the image unshowable without a throw.
  std::optional<NotificationAttachment> attachment =
      NotificationAttachment{"halvo-image", "/run/previews/A.jpg", "public.jpeg"};
  bool attachFails = false;

  // Message ids the coordinator asked previews for, in order; an empty list shows no preview was
  // requested.
  std::vector<std::string> asked;
  // Images handed to the attach hook; empty means no attachment was attempted.
  std::vector<NotificationPreview::Image> images;
};

// The id is recorded before any wait, so a test can check that the fetch began while it still
// sleeps; the scripted failure is thrown only after the delay.
Task<std::optional<NotificationPreview>> scriptedPreview(PreviewScript* script, std::string messageId) {
  script->asked.push_back(std::move(messageId));
  // With no delay the coroutine finishes within the same runUntilIdle that started it.
  if (script->previewDelay > Duration(0)) {
    auto waiting = sleep(script->previewDelay);
    co_await std::move(waiting);
  }
  if (script->previewFails) throw std::runtime_error("no preview");
  co_return script->preview;
}

// Records the image before the scripted failure, so tests can tell an attempt that threw from no
// attempt.
Task<std::optional<NotificationAttachment>> scriptedAttachment(PreviewScript* script,
                                                               NotificationPreview::Image image) {
  script->images.push_back(std::move(image));
  if (script->attachFails) throw std::runtime_error("no image");
  co_return script->attachment;
}

class LocalAlertsTest : public test::PushCoordinatorFixture {
 protected:
  // The preview hooks are installed before makeCoordinator; the visibility hook is set on push
  // afterwards, since push is used only once makeCoordinator has run.
  void SetUp() override {
    previews.readContext = [this]() -> std::optional<NotificationPreviewContext> {
      if (!script.contextStored) return std::nullopt;
      // Each read carries the script's current epoch, so the reading before the fetch and the one
      // before posting differ when a test changes it in between.
      return NotificationPreviewContext{script.epoch, Uuid::random(), "https://app.halvo.example", plainSession()};
    };
    previews.fetch = [this](std::string messageId) { return scriptedPreview(&script, std::move(messageId)); };
    previews.attach = [this](NotificationPreview::Image image) {
      return scriptedAttachment(&script, std::move(image));
    };
    makeCoordinator();
    // Reads the fixture's flag on each call, so flipping `showing` mid-test changes the next
    // check.
    push->isShowingHalvo = [this]() { return showing; };
  }

  // Signed in with the push capability, and the server has acknowledged this device's token: the
  // state in which the server's own alerts make local ones redundant for a while.
  void signInAndRegister() {
    signIn();
    // Queues the server's success answer for the token registration sent on the next line;
    // registeredPush depends on it.
    wire->enqueue(Answer::json(200, R"({"ok":true})"));
    push->didRegisterForRemoteNotifications(token32());
    // Lets the registration finish, which starts the 75 s window at the current executor time.
    executor.runUntilIdle();
    ASSERT_TRUE(push->registeredPush());
  }

  void alert(std::string title, std::string body, std::optional<NativeOpenTarget> target = std::nullopt) {
    push->postLocalAlert(std::move(title), std::move(body), std::move(target));
    // Drains the executor so the posting task and a zero-delay preview complete before the test
    // looks at the center.
    executor.runUntilIdle();
  }

  // Its title carries the middle-dot suffix that the posted message title drops, and its image is
  // what the attach hook should receive.
  static NotificationPreview aPreview(HalvoIdentity account = kAccount) {
    NotificationPreview preview;
    preview.account = std::move(account);
    preview.deliveryId = Uuid::random();
    preview.target = {"message", kMessageId};
    preview.title = "Alice in #general \u00B7 Halvo";
    preview.body = "Lunch at noon?";
    preview.image = NotificationPreview::Image{"image/png", "png bytes"};
    return preview;
  }

  // The userInfo expected for a valid target: kind and id plus the signed-in account's two ids.
  static json targetInfo(const std::string& kind, const std::string& id) {
    return json{{"kind", kind}, {"id", id}, {"accountId", "user-1"}, {"workspaceId", "workspace-1"}};
  }

  // The most recent request; callers must first have checked that at least one was added.
  const NotificationContent& posted() const { return center->added.back().content; }

  PreviewScript script;
  bool showing = false;
};

// Alerts are held back while fewer than 75'000 ms have passed since registration: at 74'999 ms
// nothing posts, and one more millisecond lets the same alert through.
TEST_F(LocalAlertsTest, TheSeventyFiveSecondRuleHoldsToTheMillisecond) {
  signInAndRegister();
  executor.advance(74'999ms);
  alert("Alice", "Hi");
  EXPECT_TRUE(center->added.empty());

  executor.advance(1ms);
  alert("Alice", "Hi");
  EXPECT_EQ(center->added.size(), 1u);
}

TEST_F(LocalAlertsTest, AlertsAreHeldBackOnlyWhileTheServersOwnAlertsAreOnTheirWay) {
  signInAndRegister();
  const double linked = now();
  // Each case calls shouldPostLocalAlert directly with a time in milliseconds: a visible page
  // posts inside the window, a time before the link stays held back, and NaN posts.
  const struct {
    const char* name;
    bool showing;
    double at;
    bool posts;
  } cases[] = {
      {"30 s after the link", false, linked + 30'000, false},
      {"30 s after the link, Halvo showing", true, linked + 30'000, true},
      {"80 s after the link", false, linked + 80'000, true},
      {"the clock set back before the link", false, linked - 3'600'000, false},
      {"a time that is not a number", false, std::numeric_limits<double>::quiet_NaN(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(push->shouldPostLocalAlert(c.showing, c.at), c.posts);
  }

  // A renewal 30 s ago counts as a new install.
  executor.advance(80s);
  // 80 s after registration the window is over.
  EXPECT_TRUE(push->shouldPostLocalAlert(false, now()));
  // A renewed sign-in restarts the window, so 30 s later alerts are held back again.
  signIn();
  executor.advance(30s);
  EXPECT_FALSE(push->shouldPostLocalAlert(false, now()));

  // Without the push capability nothing else brings the message.
  signIn(false);
  // Signing in without the push capability lets alerts post even inside that sign-in's window.
  EXPECT_TRUE(push->shouldPostLocalAlert(false, now()));
}

TEST_F(LocalAlertsTest, WithoutAnAcknowledgedPushDestinationEveryAlertIsPosted) {
  signIn();
  // A sign-in alone leaves no acknowledged token, so the rule posts at once.
  EXPECT_FALSE(push->registeredPush());
  EXPECT_TRUE(push->shouldPostLocalAlert(false, now()));

  // The web application's sign-in without a linked session: no install time to measure from.
  api->resetSession();
  api->observe(kAccount);
  EXPECT_TRUE(push->shouldPostLocalAlert(false, now()));
}

TEST_F(LocalAlertsTest, WithoutASignedInAccountNothingIsPostedAndNoPreviewAsked) {
  // No account means no alert even with the page showing, and no preview is requested for the
  // message target.
  EXPECT_FALSE(push->shouldPostLocalAlert(true, now()));
  alert("Alice", "Hi", NativeOpenTarget{"message", kMessageId});
  EXPECT_TRUE(center->added.empty());
  EXPECT_TRUE(script.asked.empty());
}

TEST_F(LocalAlertsTest, TheAlertCarriesThePagesTextAndTargetWithinTheirLimits) {
  signIn();
  // 130 and 300 characters exceed the 120 and 240 that are kept, as the first case's expected
  // strings show.
  const std::string title130(130, 't');
  const std::string body300(300, 'b');
  const auto repeated = [](const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += text;
    return result;
  };
  // A zero-width-joined emoji sequence; together with "e" plus a combining accent it shows that
  // the limits count user-perceived characters, not bytes or code points.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const struct {
    const char* name;
    std::string title;
    std::string body;
    std::optional<NativeOpenTarget> target;
    std::string shownTitle;
    std::string shownBody;
    json userInfo;
  } cases[] = {
      {"long text without a target", title130, body300, std::nullopt, std::string(120, 't'), std::string(240, 'b'),
       json::object()},
      {"characters, not bytes", repeated("e\u0301", 130), repeated(family, 300), std::nullopt,
       repeated("e\u0301", 120), repeated(family, 240), json::object()},
      {"a call", "Bob is calling", "", NativeOpenTarget{"call", "c-1"}, "Bob is calling", "",
       targetInfo("call", "c-1")},
      {"an event keeps a product suffix", "Standup \u00B7 Halvo", "", NativeOpenTarget{"event", "e-1"},
       "Standup \u00B7 Halvo", "", targetInfo("event", "e-1")},
      {"a message drops it", "Alice \u00B7 Halvo", "Hi", NativeOpenTarget{"message", kMessageId}, "Alice", "Hi",
       targetInfo("message", kMessageId)},
      {"a target that is not valid", "Alice", "Hi", NativeOpenTarget{"channel", "c-1"}, "Alice", "Hi",
       json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The center and the script persist across cases, so both are cleared before each one.
    center->added.clear();
    script.asked.clear();
    alert(c.title, c.body, c.target);

    ASSERT_EQ(center->added.size(), 1u);
    const NotificationRequest& request = center->added[0];
    // Each case's request gets an identifier that parses as a UUID.
    EXPECT_TRUE(Uuid::parse(request.identifier));
    EXPECT_EQ(request.origin, NotificationOrigin::local);
    EXPECT_EQ(request.content.title, c.shownTitle);
    EXPECT_EQ(request.content.body, c.shownBody);
    EXPECT_TRUE(request.content.sound);
    EXPECT_EQ(request.content.userInfo, c.userInfo);
    EXPECT_EQ(request.content.imagePath, std::nullopt);
    // Only messages have previews; the one asked for here has none.
    EXPECT_EQ(script.asked.size(), c.target && c.target->kind == "message" ? 1u : 0u);
  }
}

TEST_F(LocalAlertsTest, AMessagesPreviewReplacesThePagesTextAndBringsItsImage) {
  signIn();
  script.preview = aPreview();
  // The page text is passed in but is expected to be replaced by the preview's.
  alert("Page title", "Page body", NativeOpenTarget{"message", kMessageId});

  EXPECT_EQ(script.asked, std::vector<std::string>{kMessageId});
  ASSERT_EQ(script.images.size(), 1u);
  EXPECT_EQ(script.images[0], *aPreview().image);
  ASSERT_EQ(center->added.size(), 1u);
  EXPECT_EQ(posted().title, "Alice in #general");
  EXPECT_EQ(posted().body, "Lunch at noon?");
  // The path comes from the attachment the script returns, not from the preview's image bytes.
  EXPECT_EQ(posted().imagePath, std::filesystem::path("/run/previews/A.jpg"));
  EXPECT_EQ(posted().userInfo, targetInfo("message", kMessageId));
}

TEST_F(LocalAlertsTest, APreviewThatCannotBeUsedLeavesThePagesTextOrCostsOnlyTheImage) {
  signIn();
  const struct {
    const char* name;
    std::function<void(PreviewScript&)> arrange;
    const char* title;
    bool image;
  } cases[] = {
      {"the request fails", [](PreviewScript& s) { s.previewFails = true; }, "Page title", false},
      {"no preview", [](PreviewScript& s) { s.preview.reset(); }, "Page title", false},
      {"another account's", [](PreviewScript& s) { s.preview = aPreview({"user-2", "workspace-1"}); }, "Page title",
       false},
      {"the image fails", [](PreviewScript& s) { s.attachFails = true; }, "Alice in #general", false},
      {"the image cannot be shown", [](PreviewScript& s) { s.attachment.reset(); }, "Alice in #general", false},
      {"no image", [](PreviewScript& s) { s.preview->image.reset(); }, "Alice in #general", false},
  };
  // The first three cases lose the whole preview and keep the page title; the last three keep the
  // preview's text and lose only the image.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh script and then a default preview, in that order, so arrange can modify it; the "no
    // image" case dereferences preview.
    script = PreviewScript{};
    script.preview = aPreview();
    c.arrange(script);
    center->added.clear();
    alert("Page title", "Page body", NativeOpenTarget{"message", kMessageId});

    ASSERT_EQ(center->added.size(), 1u);
    EXPECT_EQ(posted().title, c.title);
    EXPECT_EQ(posted().imagePath.has_value(), c.image);
  }
}

TEST_F(LocalAlertsTest, ASignOutOrAccountChangeBeforePostingPostsNothing) {
  const struct {
    const char* name;
    std::function<void(PushCoordinator&, NativeAPI&)> change;
  } changes[] = {
      {"sign-out", [](PushCoordinator&, NativeAPI& api) { api.resetSession(); }},
      {"sign-out clean-up alone", [](PushCoordinator& push, NativeAPI&) { push.revoke(); }},
      {"another account", [](PushCoordinator&, NativeAPI& api) { api.observe({"user-2", "workspace-1"}); }},
  };
  for (const auto& change : changes) {
    for (const bool preview : {true, false}) {
      // With a preview the message target's fetch is started and left sleeping; otherwise a call
      // target, which needs no preview, is changed under before the posting task has run at all.
      SCOPED_TRACE(std::string(change.name) + (preview ? " while the preview is fetched" : " before the task runs"));
      center->added.clear();
      script = PreviewScript{};
      script.preview = aPreview();
      script.previewDelay = 1s;
      // Signs in again in each iteration, since the previous change left no matching account.
      signIn();

      push->postLocalAlert("Alice", "Hi", NativeOpenTarget{preview ? "message" : "call", kMessageId});
      if (preview) {
        executor.runUntilIdle();
        ASSERT_EQ(script.asked.size(), 1u);
      }
      // revoke alone, without a session reset, also stops the alert.
      change.change(*push, *api);
      // Lets the delayed fetch finish and any queued task run; neither may post or attach an
      // image.
      executor.advance(1s);

      EXPECT_TRUE(center->added.empty());
      EXPECT_TRUE(script.images.empty());
    }
  }
}

TEST_F(LocalAlertsTest, TheRuleIsCheckedAgainJustBeforePosting) {
  signInAndRegister();
  script.preview = aPreview();
  script.previewDelay = 1s;
  // A visible page lets the alert pass the first check despite being inside the 75 s window.
  showing = true;
  push->postLocalAlert("Alice", "Hi", NativeOpenTarget{"message", kMessageId});
  executor.runUntilIdle();

  // The user left the page while the preview was on its way, 1 s after the link.
  showing = false;
  // The rule is evaluated again once the preview arrives, now with the page hidden and still
  // inside the window, so nothing posts.
  executor.advance(1s);
  EXPECT_TRUE(center->added.empty());
}

TEST_F(LocalAlertsTest, AnotherInstallationMeanwhileLeavesOnlyTheBareAlert) {
  const Uuid first = Uuid::random();
  const Uuid second = Uuid::random();
  // before and after are the epochs read when the fetch starts and when it ends; any difference,
  // including one side being absent, gives the generic text.
  const struct {
    const char* name;
    std::optional<Uuid> before;
    std::optional<Uuid> after;
    bool generic;
  } cases[] = {
      {"the same installation", first, first, false},
      {"no installation either time", std::nullopt, std::nullopt, false},
      {"the installation went", first, std::nullopt, true},
      {"another installation", first, second, true},
      {"an installation came", std::nullopt, first, true},
  };
  signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    center->added.clear();
    script = PreviewScript{};
    script.preview = aPreview();
    script.previewDelay = 1s;
    script.epoch = c.before;
    push->postLocalAlert("Page title", "Page body", NativeOpenTarget{"message", kMessageId});
    // The fetch starts and suspends after the before epoch has been read.
    executor.runUntilIdle();
    script.epoch = c.after;
    executor.advance(1s);

    ASSERT_EQ(center->added.size(), 1u);
    // The generic text is fixed and carries no preview content or image, but the target still goes
    // into userInfo.
    EXPECT_EQ(posted().title, c.generic ? "Vantrel Halvo" : "Alice in #general");
    EXPECT_EQ(posted().body, c.generic ? "You have a new notification." : "Lunch at noon?");
    EXPECT_EQ(posted().imagePath.has_value(), !c.generic);
    EXPECT_EQ(posted().userInfo, targetInfo("message", kMessageId));
  }

  // Without any stored context at all, both readings are absent: the text is kept.
  center->added.clear();
  script = PreviewScript{};
  script.contextStored = false;
  alert("Page title", "Page body");
  ASSERT_EQ(center->added.size(), 1u);
  EXPECT_EQ(posted().title, "Page title");
}

TEST_F(LocalAlertsTest, AnAlertThatCannotBePostedIsDroppedQuietly) {
  signIn();
  // The fake center reports a not-allowed platform error on add.
  center->addFailure = PlatformError(std::string(NotificationCenter::kErrorDomain), NotificationCenter::kNotAllowed,
                                     "Notifications are not allowed for this application.");
  alert("Alice", "Hi");
  // The request still reached the center, and its failure left no log entry.
  EXPECT_EQ(center->added.size(), 1u);
  EXPECT_TRUE(log->entries.empty());
}

}  // namespace
}  // namespace halvo
