/*
 * Tests NotificationService with scripted collaborators on a ManualExecutor whose virtual clock
 * the tests advance. didReceive takes a notification's content and a completion. The service reads
 * the stored preview context and checks the content's userInfo against it, then fetches a preview
 * and may attach its image. It calls the completion once, with rewritten or original content. The
 * tests pin down each way a request ends: preview in, the 12-second deadline, the host's time-out,
 * a newer request, a sign-out mid-fetch, or a failure. They also check that late answers and a
 * released service leave no effect or timer behind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/manual_executor.h"
#include "base/sleep.h"
#include "base/suspend.h"
#include "base/uuid.h"
#include "notification-service/notification_service.h"
#include "platform/http_transport.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using Content = NotificationService::Content;

// The account every stored context and preview belongs to, and the delivery id they share.
const HalvoIdentity kAccount{"user-1", "workspace-1"};
const Uuid kDeliveryId = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
// Both in milliseconds, the unit of the virtual clock's wall time.
constexpr double kHour = 3'600'000;
constexpr double kSevenDays = 604'800'000;

// What the fake preview fetch does: when it answers, with what, and what it does meanwhile.
struct FetchScript {
  // How long the fetch takes before it answers or throws.
  Duration delay = 1s;
  // Models a fetch that notices its cancellation only when its answer is already in.
  bool ignoresCancellation = false;
  std::optional<NotificationPreview> answer;
  // When set, rethrown after the delay instead of answering.
  std::exception_ptr error;
  // Runs as the fetch starts, while the request is out.
  std::function<void()> whileFetching;
  // Every delivery the service asked for, in order, so tests can count fetches.
  std::vector<NativeDelivery> asked;
};

// When cancellation is honoured this is a plain sleep. Otherwise it suspends with a cancel handler
// that does nothing and resumes only from the timer, so the awaiting task runs the full delay even
// after cancellation.
Task<void> waitFor(Duration delay, bool ignoresCancellation) {
  if (!ignoresCancellation) {
    co_await halvo::sleep(delay);
    co_return;
  }
  auto waiting = suspendUntil<void>([delay](Resumer<void> resumer) {
    Executor& executor = resumer.executor();
    resumer.onCancel([](Resumer<void>&) {});
    executor.postAfter(delay, [resumer]() mutable { resumer.resume(); });
  });
  co_await std::move(waiting);
}

// The request is recorded and the hook runs before the wait, so whileFetching sees the service in
// its mid-fetch state.
Task<std::optional<NotificationPreview>> scriptedFetch(std::shared_ptr<FetchScript> script, NativeDelivery delivery) {
  script->asked.push_back(delivery);
  if (script->whileFetching) script->whileFetching();
  auto waiting = waitFor(script->delay, script->ignoresCancellation);
  co_await std::move(waiting);
  if (script->error) std::rethrow_exception(script->error);
  co_return script->answer;
}

// The fake image attacher: answers through `attach` once `decoding` has passed, the time the
// image takes to decode away from the loop.
Task<std::optional<NotificationAttachment>> scriptedAttach(
    std::function<std::optional<NotificationAttachment>(const NotificationPreview::Image&)> attach,
    NotificationPreview::Image image, Duration decoding, bool ignoresCancellation) {
  // A zero decoding time calls attach without suspending at all.
  if (decoding > Duration(0)) {
    auto waiting = waitFor(decoding, ignoresCancellation);
    co_await std::move(waiting);
  }
  co_return attach(image);
}

// Each call gets a new random revision unless one is passed in. The session expires an hour after
// the virtual clock's start.
NotificationPreviewContext aContext(Uuid revision = Uuid::random()) {
  NotificationPreviewContext context;
  context.revision = revision;
  context.origin = "https://app.halvo.example";
  context.session.token = std::string(40, 't');
  context.session.identity = kAccount;
  context.session.expiresAt = VirtualClock::kDefaultWallMilliseconds + kHour;
  context.session.capabilities.push = true;
  return context;
}

NotificationPreview aPreview(std::string title = "Ada Lovelace", std::string kind = "message") {
  NotificationPreview preview;
  preview.account = kAccount;
  preview.deliveryId = kDeliveryId;
  preview.target = NativeOpenTarget{std::move(kind), "message-1"};
  preview.title = std::move(title);
  preview.body = "Lunch at noon?";
  return preview;
}

// userInfo that passes the service's checks: the delivery id in upper-case text, the account as
// JSON, and an expiry an hour after the virtual clock's start.
nlohmann::json aUserInfo(double expiresAt = VirtualClock::kDefaultWallMilliseconds + kHour,
                         HalvoIdentity account = kAccount) {
  return nlohmann::json{{"aps", {{"mutable-content", 1}}},
                        {"deliveryId", kDeliveryId.upperString()},
                        {"account", account.toJson()},
                        {"expiresAt", expiresAt}};
}

// Full content whose other members must come back untouched when title and body are rewritten.
Content aContent(nlohmann::json userInfo = aUserInfo()) {
  return Content{{"title", "Halvo"},      {"subtitle", "General"},   {"body", "New message"},
                 {"userInfo", userInfo}, {"attachments", Content::array()}, {"threadIdentifier", "room-7"}};
}

// The content expected when a preview replaces title and body and nothing else.
Content rewritten(const Content& original, const std::string& title, const std::string& body) {
  Content content = original;
  content["title"] = title;
  content["body"] = body;
  return content;
}

class NotificationServiceTest : public ::testing::Test {
 protected:
  // One call of the completion: which request it answered, with what content, and at what virtual
  // time.
  struct Delivery {
    std::string request;
    Content content;
    double at;
  };

  // The fetch answers aPreview() after 1 s unless a test changes the script. contextReads counts
  // each read of stored, and the attacher records each image and answers through attach once
  // decoding has passed.
  NotificationServiceTest() {
    script->answer = aPreview();
    NotificationService::Collaborators collaborators;
    collaborators.readContext = [this]() {
      ++contextReads;
      return stored;
    };
    collaborators.fetchPreview = [script = script](NativeDelivery delivery) {
      return scriptedFetch(script, std::move(delivery));
    };
    collaborators.attachImage = [this](NotificationPreview::Image image) {
      attachedImages.push_back(image);
      return scriptedAttach(attach, std::move(image), decoding, decodingIgnoresCancellation);
    };
    service = NotificationService::make(executor, std::move(collaborators));
  }

  void receive(const std::string& request, Content content) {
    service->didReceive(std::move(content), [this, request](Content delivered) {
      deliveries.push_back({request, std::move(delivered), executor.virtualClock().nowMilliseconds()});
    });
  }

  double now() { return executor.virtualClock().nowMilliseconds(); }

  ManualExecutor executor;
  std::shared_ptr<FetchScript> script = std::make_shared<FetchScript>();
  std::optional<NotificationPreviewContext> stored = aContext();
  int contextReads = 0;
  std::function<std::optional<NotificationAttachment>(const NotificationPreview::Image&)> attach =
      [](const NotificationPreview::Image&) { return std::nullopt; };
  Duration decoding{0};
  bool decodingIgnoresCancellation = false;
  std::vector<NotificationPreview::Image> attachedImages;
  std::shared_ptr<NotificationService> service;
  std::vector<Delivery> deliveries;
};

// For a message target the title's " · Halvo" ending is dropped. Nothing is delivered until the
// one-second fetch returns.
TEST_F(NotificationServiceTest, RewritesTitleAndBodyAndCarriesEverythingElseThrough) {
  script->answer = aPreview("Ada Lovelace \u00B7 Halvo");
  const Content original = aContent();
  receive("r1", original);
  executor.runUntilIdle();
  EXPECT_TRUE(deliveries.empty());

  executor.advance(1s);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].content, rewritten(original, "Ada Lovelace", "Lunch at noon?"));
  ASSERT_EQ(script->asked.size(), 1u);
  EXPECT_EQ(script->asked[0].deliveryId, kDeliveryId);
  EXPECT_FALSE(service->hasPendingRequest());
}

// For a call target the same ending stays.
TEST_F(NotificationServiceTest, TheSuffixRuleFollowsThePreviewTargetsKind) {
  script->answer = aPreview("Standup \u00B7 Halvo", "call");
  receive("r1", aContent());
  executor.advance(1s);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].content["title"], "Standup \u00B7 Halvo");
}

// The fetch ignores cancellation and would answer at 20 s. The original goes out at exactly 12,000
// ms, and the late answer neither delivers again nor leaves a timer.
TEST_F(NotificationServiceTest, TheDeadlineDeliversTheOriginalAtTwelveSecondsAndALatePreviewDoesNothing) {
  script->delay = 20s;
  script->ignoresCancellation = true;
  const Content original = aContent();
  const double start = now();
  receive("r1", original);
  executor.runUntilIdle();

  executor.advance(11'999ms);
  EXPECT_TRUE(deliveries.empty());
  executor.advance(1ms);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].content, original);
  EXPECT_EQ(deliveries[0].at, start + 12'000);

  // The preview's answer still comes in, and changes nothing.
  executor.advance(10s);
  EXPECT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

// A time-out at 2 s delivers the original at once. The fetch's later answer and a second time-out
// both do nothing.
TEST_F(NotificationServiceTest, TimeWillExpireDuringTheFetchDeliversTheOriginalOnce) {
  script->delay = 5s;
  script->ignoresCancellation = true;
  const Content original = aContent();
  receive("r1", original);
  executor.advance(2s);

  service->serviceExtensionTimeWillExpire();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].content, original);

  executor.advance(20s);
  EXPECT_EQ(deliveries.size(), 1u);
  service->serviceExtensionTimeWillExpire();
  EXPECT_EQ(deliveries.size(), 1u);
}

TEST_F(NotificationServiceTest, ASecondRequestFirstDeliversThePendingOnesOriginal) {
  const Content first = aContent();
  Content second = aContent();
  second["title"] = "Second";
  script->delay = 3s;
  receive("r1", first);
  executor.advance(1s);

  // Set after the first fetch started, so it runs only inside the second one, checking that r1 was
  // already answered.
  script->whileFetching = [this]() {
    // The first request was delivered before the second one was looked at.
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].request, "r1");
  };
  receive("r2", second);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].content, first);

  // The second fetch answers 3 s after it starts, so by now r2 has its rewrite.
  executor.advance(12s);
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[1].request, "r2");
  EXPECT_EQ(deliveries[1].content, rewritten(second, "Ada Lovelace", "Lunch at noon?"));
  EXPECT_EQ(script->asked.size(), 2u);
}

// The context is checked again once the preview is in. A deleted context, or one with a new
// revision, sends the original. One renewed with only a new token still allows the rewrite.
TEST_F(NotificationServiceTest, SigningOutDuringTheFetchDeliversTheOriginalEvenForAValidPreview) {
  const struct {
    const char* name;
    std::function<std::optional<NotificationPreviewContext>(const NotificationPreviewContext&)> duringFetch;
    bool rewritten;
  } cases[] = {
      {"deleted", [](const NotificationPreviewContext&) { return std::nullopt; }, false},
      {"written again by another sign-in", [](const NotificationPreviewContext&) { return aContext(); }, false},
      {"renewed for the same installation and account",
       [](const NotificationPreviewContext& context) {
         NotificationPreviewContext renewed = context;
         renewed.session.token = std::string(40, 'r');
         return std::optional(renewed);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliveries.clear();
    stored = aContext();
    // Replaces the stored context while the fetch is out, before its answer arrives.
    script->whileFetching = [this, &c]() { stored = c.duringFetch(*stored); };
    const Content original = aContent();
    receive("r1", original);
    executor.advance(1s);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].content,
              c.rewritten ? rewritten(original, "Ada Lovelace", "Lunch at noon?") : original);
  }
}

// Whether the attacher answers, refuses or throws, title and body are still rewritten. Only an
// attachment that came back is added, as the sole element of attachments. The attacher is asked
// once, with the preview's image.
TEST_F(NotificationServiceTest, AnImageThatCannotBeAttachedStillReplacesTitleAndBody) {
  const NotificationAttachment attachment{"halvo-image", "/run/user/1000/previews/A.jpg", "public.jpeg"};
  const struct {
    const char* name;
    std::function<std::optional<NotificationAttachment>(const NotificationPreview::Image&)> attach;
    std::optional<NotificationAttachment> shown;
  } cases[] = {
      {"attached", [&](const NotificationPreview::Image&) { return std::optional(attachment); }, attachment},
      {"refused", [](const NotificationPreview::Image&) { return std::nullopt; }, std::nullopt},
      {"failed",
       [](const NotificationPreview::Image&) -> std::optional<NotificationAttachment> {
         throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliveries.clear();
    attachedImages.clear();
    attach = c.attach;
    NotificationPreview preview = aPreview();
    preview.image = NotificationPreview::Image{"image/png", "png bytes"};
    script->answer = preview;
    const Content original = aContent();
    receive("r1", original);
    executor.advance(1s);

    ASSERT_EQ(deliveries.size(), 1u);
    Content expected = rewritten(original, "Ada Lovelace", "Lunch at noon?");
    if (c.shown) expected["attachments"] = Content::array({c.shown->toJson()});
    EXPECT_EQ(deliveries[0].content, expected);
    ASSERT_EQ(attachedImages.size(), 1u);
    EXPECT_EQ(attachedImages[0], *preview.image);
  }
}

TEST_F(NotificationServiceTest, AnImageStillDecodingDoesNotHoldUpTheDeadlineOrTheHostsTimeOut) {
  // The preview is in after 1 s; its image takes far longer to decode. Whether the decoding
  // notices its cancellation or not, the original goes out the moment the request is finished.
  const NotificationAttachment attachment{"halvo-image", "/run/user/1000/previews/A.jpg", "public.jpeg"};
  attach = [&](const NotificationPreview::Image&) { return std::optional(attachment); };
  decoding = 60s;
  NotificationPreview preview = aPreview();
  preview.image = NotificationPreview::Image{"image/gif", "gif bytes"};
  script->answer = preview;
  // The deadline falls 12 s after receipt, and the host's time-out is sent at 2 s. Either way the
  // original goes out then, not when the 60-second decoding ends.
  const struct {
    const char* name;
    bool ignoresCancellation;
    bool hostTimesOut;
    double deliveredAfter;
  } cases[] = {
      {"deadline, decoding stops", false, false, 12'000},
      {"deadline, decoding runs on", true, false, 12'000},
      {"host's time-out at 2 s, decoding stops", false, true, 2'000},
      {"host's time-out at 2 s, decoding runs on", true, true, 2'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliveries.clear();
    attachedImages.clear();
    decodingIgnoresCancellation = c.ignoresCancellation;
    const Content original = aContent();
    const double start = now();
    receive("r1", original);
    // By 2 s the preview is in and its image is with the attacher, but nothing is delivered while
    // decoding runs.
    executor.advance(2s);
    ASSERT_EQ(attachedImages.size(), 1u);
    EXPECT_TRUE(deliveries.empty());
    if (c.hostTimesOut) service->serviceExtensionTimeWillExpire();
    executor.advance(10s);

    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].content, original);
    EXPECT_EQ(deliveries[0].at, start + c.deliveredAfter);
    // The decoding that finishes later changes nothing.
    executor.advance(60s);
    EXPECT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(executor.pendingTimers(), 0u);
  }
}

// Each case fails one check before any fetch: missing userInfo or delivery, no stored context,
// another user or workspace, or an expiry at or before now or over seven days ahead. Each goes out
// unchanged at once, and no deadline adds a second delivery.
TEST_F(NotificationServiceTest, WhatCannotBePreviewedGoesThroughAtOnceWithoutAFetch) {
  const struct {
    const char* name;
    std::function<Content(double now)> content;
    bool withContext;
  } cases[] = {
      {"no user info", [](double) { return Content{{"title", "Halvo"}, {"body", "New message"}}; }, true},
      {"no delivery in the user info", [](double) { return aContent(nlohmann::json{{"aps", {{"alert", "x"}}}}); },
       true},
      {"no preview context", [](double) { return aContent(); }, false},
      {"another user", [](double now) { return aContent(aUserInfo(now + kHour, {"user-2", "workspace-1"})); }, true},
      {"another workspace", [](double now) { return aContent(aUserInfo(now + kHour, {"user-1", "workspace-2"})); },
       true},
      {"expiring now", [](double now) { return aContent(aUserInfo(now)); }, true},
      {"expired", [](double now) { return aContent(aUserInfo(now - 1)); }, true},
      {"expiring more than seven days ahead", [](double now) { return aContent(aUserInfo(now + kSevenDays + 1)); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliveries.clear();
    stored = c.withContext ? std::optional(aContext()) : std::nullopt;
    const Content content = c.content(now());
    receive("r1", content);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].content, content);
    executor.advance(13s);
    EXPECT_EQ(deliveries.size(), 1u);
  }
  EXPECT_TRUE(script->asked.empty());
}

// The seven-day limit is inclusive: an expiry exactly 604,800,000 ms ahead is still fetched.
TEST_F(NotificationServiceTest, ADeliveryExpiringExactlySevenDaysAheadIsFetched) {
  receive("r1", aContent(aUserInfo(now() + kSevenDays)));
  executor.advance(1s);
  EXPECT_EQ(script->asked.size(), 1u);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].content["body"], "Lunch at noon?");
}

// No preview, one for another account or delivery, or a thrown error ends the request when the
// fetch ends at 1 s, with the original and without waiting for the deadline.
TEST_F(NotificationServiceTest, AnUnusablePreviewOrAFailedFetchDeliversTheOriginalWhenItEnds) {
  NotificationPreview otherAccount = aPreview();
  otherAccount.account = {"user-1", "workspace-2"};
  NotificationPreview otherDelivery = aPreview();
  otherDelivery.deliveryId = Uuid::random();
  const struct {
    const char* name;
    std::optional<NotificationPreview> answer;
    std::exception_ptr error;
  } cases[] = {
      {"no preview", std::nullopt, nullptr},
      {"a preview for another account", otherAccount, nullptr},
      {"a preview of another delivery", otherDelivery, nullptr},
      {"a transport failure", aPreview(),
       std::make_exception_ptr(TransportError(TransportError::Kind::timeout, "timed out"))},
      {"some other failure", aPreview(), std::make_exception_ptr(std::runtime_error("busy"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliveries.clear();
    script->answer = c.answer;
    script->error = c.error;
    const Content original = aContent();
    const double start = now();
    receive("r1", original);
    executor.advance(1s);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].content, original);
    EXPECT_EQ(deliveries[0].at, start + 1000);
    executor.advance(13s);
    EXPECT_EQ(deliveries.size(), 1u);
  }
}

// The delivery expires 5 s after receipt and the fetch answers at 6 s, so the preview comes too
// late to be used.
TEST_F(NotificationServiceTest, ADeliveryThatExpiresDuringTheFetchGoesThroughUnchanged) {
  script->delay = 6s;
  const Content original = aContent(aUserInfo(now() + 5'000));
  receive("r1", original);
  executor.advance(6s);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].content, original);
}

// Releasing the only outside reference while the fetch is out means no completion is ever called,
// and by 13 s every timer is gone.
TEST_F(NotificationServiceTest, AReleasedServiceEndsItsTasksWithoutEffect) {
  receive("r1", aContent());
  executor.runUntilIdle();
  service.reset();
  executor.advance(13s);
  EXPECT_TRUE(deliveries.empty());
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

}  // namespace
}  // namespace halvo
