/*
 * Polls the signed-in web session page for incoming calls and drives the show and hide callbacks;
 * it also loads caller pictures on request. start schedules a repeating timer and polls at once.
 * Each poll checks the identity and the page, then runs a bootstrap script in the page and shows
 * the first usable call it returns. Between polls it keeps the owner, the call on screen, the
 * dismissed calls, a busy flag and a generation counter; stop bumps the counter so late answers
 * are dropped. Avatar loads take a snapshot of this state and compare it again after each await.
 * terminate ends polling for good.
 */
#include "app/calls/halvo_incoming_calls.h"

#include <utility>

#include "app/calls/caller_avatar.h"
#include "base/scope_guard.h"
#include "base/sleep.h"
#include "base/spawn.h"
#include "base/text.h"
#include "scripts/halvo_app_logic_scripts.h"
#include "shared/halvo_origins.h"

namespace halvo {
namespace {

// Polling compares hosts ignoring case; avatar loading requires an exact match.
enum class HostMatch { ignoringCase, exactly };

// Whether `page` shows the web application of the current origin, settled: it has a URL and is
// not loading, the URL is trusted, and its host is the current origin's own host (a trusted
// subdomain is not), compared as `match` says. Two missing hosts count as the same.
bool showsWebApplication(const SessionPage& page, HostMatch match) {
  if (page.isLoading()) return false;
  const std::optional<Url> url = page.url();
  if (!url || !HalvoOrigins::isTrusted(*url)) return false;
  const Url origin = HalvoOrigins::current();
  const std::optional<std::string>& host = url->host();
  const std::optional<std::string>& originHost = origin.host();
  if (!host || !originHost) return !host && !originHost;
  if (match == HostMatch::exactly) return *host == *originHost;
  // With ignoringCase, "App.Host" and "app.host" count as the same host.
  return asciiLowercased(*host) == asciiLowercased(*originHost);
}

// URLs are compared by their absolute strings; two missing URLs count as equal.
bool sameUrl(const std::optional<Url>& a, const std::optional<Url>& b) {
  if (!a || !b) return !a && !b;
  return a->absoluteString() == b->absoluteString();
}

// The page's "account": an object whose members are all strings, naming `identity`.
bool isAccountOf(const nlohmann::json& answer, const HalvoIdentity& identity) {
  const auto account = answer.find("account");
  if (account == answer.end() || !account->is_object()) return false;
  for (const auto& member : account->items()) {
    // A single non-string member rejects the account, even when id and workspaceId match.
    if (!member.value().is_string()) return false;
  }
  const auto id = account->find("id");
  const auto workspaceId = account->find("workspaceId");
  return id != account->end() && workspaceId != account->end() && *id == identity.id &&
         *workspaceId == identity.workspaceId;
}

// Starts a page function while holding the page, and lets go of the page once the call waits for
// its answer. Components hold pages weakly: a page that goes away ends the call instead of being
// kept alive by it.
Task<nlohmann::json> callPage(std::shared_ptr<SessionPage> page, std::string body, nlohmann::json arguments) {
  auto executing = currentExecutor();
  // The executor this coroutine runs on, used below to hand off the page reference.
  Executor* executor = co_await std::move(executing);
  auto calling = page->callAsyncJavaScript(std::move(body), std::move(arguments));
  // Runs only after the call below has started and is waiting.
  executor->post([held = std::move(page)]() {});
  nlohmann::json result = co_await std::move(calling);
  co_return result;
}

}  // namespace

std::shared_ptr<HalvoIncomingCalls> HalvoIncomingCalls::make(Executor& executor, IdentityProvider identity,
                                                             SessionPageProvider page, Show show, Hide hide,
                                                             Collaborators collaborators) {
  // An inert activity lets poll call begin without a null check.
  if (!collaborators.activity) collaborators.activity = ProcessActivity::inert();
  return std::make_shared<HalvoIncomingCalls>(Passkey(), executor, std::move(identity), std::move(page),
                                              std::move(show), std::move(hide), std::move(collaborators));
}

// Built only through make, so the object is owned by a shared_ptr; the weak_from_this calls in
// timers and tasks rely on that.
HalvoIncomingCalls::HalvoIncomingCalls(Passkey, Executor& executor, IdentityProvider identity,
                                       SessionPageProvider page, Show show, Hide hide, Collaborators collaborators)
    : executor_(executor),
      identity_(std::move(identity)),
      page_(std::move(page)),
      show_(std::move(show)),
      hide_(std::move(hide)),
      collaborators_(std::move(collaborators)) {}

HalvoIncomingCalls::~HalvoIncomingCalls() {
  // Timer callbacks also hold only weak pointers, so one that has already been queued finds
  // nothing to act on.
  if (timer_) executor_.cancelTimer(*timer_);
}

std::string_view HalvoIncomingCalls::bootstrapScript() { return scripts::incoming_calls_bootstrap; }
std::string_view HalvoIncomingCalls::avatarScript() { return scripts::incoming_calls_avatar; }

// Milliseconds from the executor's clock, used both for call validity and for dismissal expiry.
double HalvoIncomingCalls::now() const { return executor_.clock().nowMilliseconds(); }

std::optional<HalvoIdentity> HalvoIncomingCalls::signedInIdentity() const {
  // Without an identity provider, nobody counts as signed in.
  return identity_ ? identity_() : std::nullopt;
}

// ---- Polling -------------------------------------------------------------------------------

void HalvoIncomingCalls::start() {
  // Does nothing while a timer is pending or after terminate, so a second start does not add a
  // second timer.
  if (timer_ || terminated_) return;
  scheduleTick();
  poll();
}

// Each firing schedules the next tick before posting the poll as a separate task, so the interval
// is measured from the firing, not from the end of the poll.
void HalvoIncomingCalls::scheduleTick() {
  std::weak_ptr<HalvoIncomingCalls> weak = weak_from_this();
  timer_ = executor_.postAfter(kPollInterval, [weak]() {
    const auto self = weak.lock();
    if (!self) return;
    // Cleared first so that timer_ ends up holding the newly scheduled timer.
    self->timer_.reset();
    self->scheduleTick();
    self->executor_.post([weak]() {
      if (const auto poller = weak.lock()) poller->poll();
    });
  });
}

void HalvoIncomingCalls::invalidateTimer() {
  if (timer_) executor_.cancelTimer(*timer_);
  timer_.reset();
}

void HalvoIncomingCalls::terminate() {
  invalidateTimer();
  stop();
  // Once set, start and poll return at once for good.
  terminated_ = true;
}

void HalvoIncomingCalls::poll() {
  if (terminated_) return;
  // An expired call is hidden before anything else, even if the page checks below fail.
  if (current_ && !current_->isValid(now())) {
    current_.reset();
    if (hide_) hide_();
  }

  const std::optional<HalvoIdentity> identity = signedInIdentity();
  const std::shared_ptr<SessionPage> page = identity && page_ ? page_() : nullptr;
  if (!identity || !page || !showsWebApplication(*page, HostMatch::ignoringCase)) {
    // stop runs only when there is something to clear, so an idle tick does not call hide again.
    if (owner_ || current_) stop();
    return;
  }
  // A different account starts from clean state: its dismissals and shown call are not carried
  // over.
  if (owner_ != identity) {
    stop();
    owner_ = identity;
  }
  // The activity is held while someone is being polled and is released by stop.
  if (!activity_) activity_ = collaborators_.activity->begin(kActivityReason);

  // Only one script runs at a time; ticks during a script still do the expiry and identity checks
  // above.
  if (busy_) return;
  busy_ = true;
  // Captured so an answer that arrives after a stop can be recognized and dropped.
  const int generation = generation_;
  const double nowMilliseconds = now();
  // Drops each dismissal whose expiry is not after now: with now 1000, an entry at 1000 goes. The
  // negated form also drops NaN.
  std::erase_if(dismissed_, [nowMilliseconds](const auto& entry) { return !(entry.second > nowMilliseconds); });
  // The page is passed to a weak_ptr parameter, so the task does not keep it alive.
  spawn(executor_, runBootstrap(weak_from_this(), page, generation, *identity));
}

Task<void> HalvoIncomingCalls::runBootstrap(std::weak_ptr<HalvoIncomingCalls> weakSelf,
                                            std::weak_ptr<SessionPage> weakPage, int generation,
                                            HalvoIdentity identity) {
  // A script whose page goes away without a word never resumes this task; its frame is then
  // released, and the poller hears of it as a failed script, so that `busy` does not stay set
  // until the next stop.
  bool answered = false;
  ScopeGuard unanswered([&answered, weakSelf, weakPage, generation, identity]() {
    if (answered) return;
    const auto self = weakSelf.lock();
    if (!self) return;
    // Posted, so that handleBootstrapResult runs on a later turn and not while the frame is being
    // destroyed; the empty result hides any call on screen.
    self->executor_.post([weakSelf, weakPage, generation, identity]() {
      if (const auto poller = weakSelf.lock()) poller->handleBootstrapResult(weakPage, generation, identity, std::nullopt);
    });
  });

  std::optional<nlohmann::json> result;
  // A page already gone leaves result empty, which is handled like a failed script.
  if (auto page = weakPage.lock()) {
    auto calling = callPage(std::move(page), std::string(bootstrapScript()), {{"identity", identity.toJson()}});
    try {
      result = co_await std::move(calling);
    } catch (...) {
      // Network errors, the page's abort, undecodable answers: the script failed.
      result.reset();
    }
  }
  // Set before handling, so the guard stays silent when the task ends normally.
  answered = true;
  if (const auto self = weakSelf.lock()) self->handleBootstrapResult(weakPage, generation, identity, result);
}

void HalvoIncomingCalls::handleBootstrapResult(const std::weak_ptr<SessionPage>& weakPage, int generation,
                                               const HalvoIdentity& identity,
                                               const std::optional<nlohmann::json>& result) {
  // A stop since the script began has cleared `busy` already and moved on.
  if (generation != generation_) return;
  busy_ = false;

  const auto page = weakPage.lock();
  // Checked again after the await, because the sign-in or the page may have changed while the
  // script ran.
  if (signedInIdentity() != identity || !page || !showsWebApplication(*page, HostMatch::ignoringCase)) {
    stop();
    return;
  }

  const nlohmann::json* calls = nullptr;
  if (result && result->is_object() && isAccountOf(*result, identity)) {
    const auto found = result->find("calls");
    // More than kMaxCalls entries rejects the whole list.
    if (found != result->end() && found->is_array() && found->size() <= kMaxCalls) calls = &*found;
  }
  bool allObjects = calls != nullptr;
  if (calls) {
    for (const auto& entry : *calls) allObjects = allObjects && entry.is_object();
  }
  // A failed or malformed answer, another account, or any non-object entry hides the current call
  // without stopping, so the owner and the dismissals are kept.
  if (!allObjects) {
    current_.reset();
    if (hide_) hide_();
    return;
  }

  std::optional<HalvoIncomingCall> next;
  // The first entry parseCall accepts wins: for entries [expired, dismissed, valid], the third one
  // is shown.
  for (const auto& entry : *calls) {
    next = parseCall(entry);
    if (next) break;
  }
  // A call equal to the one on screen calls neither callback, so the panel is not rebuilt on every
  // tick.
  if (next == current_) return;
  current_ = std::move(next);
  if (current_) {
    if (show_) show_(*current_);
  } else if (hide_) {
    hide_();
  }
}

std::optional<HalvoIncomingCall> HalvoIncomingCalls::parseCall(const nlohmann::json& entry) const {
  const auto text = [&entry](const char* key) -> std::optional<std::string> {
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const auto number = [&entry](const char* key) -> std::optional<double> {
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
  };
  auto roomId = text("roomId");
  auto channelId = text("channelId");
  auto callerName = text("callerName");
  const auto startedAt = number("startedAt");
  const auto expiresAt = number("expiresAt");
  // All five fields are required; callerAvatarPath may be missing. Any JSON number is accepted and
  // read as a double.
  if (!roomId || !channelId || !callerName || !startedAt || !expiresAt) return std::nullopt;

  HalvoIncomingCall call{*std::move(roomId), *std::move(channelId), *std::move(callerName),
                         *startedAt,         *expiresAt,           text("callerAvatarPath")};
  if (!call.isValid(now())) return std::nullopt;
  // Calls the user dismissed stay hidden until the dismissal expires.
  if (dismissed_.contains(call.id())) return std::nullopt;
  return call;
}

void HalvoIncomingCalls::stop() {
  // The new generation makes every pending bootstrap answer and avatar load discard itself.
  ++generation_;
  // Cleared so the next poll may start a script at once instead of waiting for the abandoned one.
  busy_ = false;
  owner_.reset();
  current_.reset();
  dismissed_.clear();
  if (hide_) hide_();
  activity_.reset();
}

void HalvoIncomingCalls::dismiss(const HalvoIncomingCall& call) {
  if (!current_ || !(*current_ == call)) return;
  // Remembered until the call's own expiry; poll purges the entry after that, and parseCall skips
  // the call until then.
  dismissed_[call.id()] = call.expiresAt;
  current_.reset();
  if (hide_) hide_();
}

// ---- Caller pictures -----------------------------------------------------------------------

Task<std::optional<Picture>> HalvoIncomingCalls::avatar(HalvoIncomingCall call) {
  // The task holds only a weak pointer, so a pending load does not keep the poller alive.
  return loadAvatar(weak_from_this(), std::move(call));
}

std::optional<HalvoIncomingCalls::AvatarLoad> HalvoIncomingCalls::beginAvatarLoad(
    const HalvoIncomingCall& call) const {
  // A picture is loaded only for the call on screen, while it is still valid and its owner is
  // still signed in.
  if (!current_ || !(*current_ == call) || !call.isValid(now())) return std::nullopt;
  if (!owner_ || signedInIdentity() != owner_) return std::nullopt;
  const std::shared_ptr<SessionPage> page = page_ ? page_() : nullptr;
  if (!page || !showsWebApplication(*page, HostMatch::exactly)) return std::nullopt;
  if (!call.callerAvatarPath || !CallerAvatar::isAcceptablePath(*call.callerAvatarPath)) return std::nullopt;
  // The generation, owner, page and URL recorded here are what avatarStillWanted compares against
  // later.
  return AvatarLoad{generation_, *owner_, page, page->url()};
}

bool HalvoIncomingCalls::avatarStillWanted(const HalvoIncomingCall& call, const AvatarLoad& load) const {
  if (generation_ != load.generation || signedInIdentity() != load.owner) return false;
  if (!current_ || !(*current_ == call) || !call.isValid(now())) return false;
  const std::shared_ptr<SessionPage> page = page_ ? page_() : nullptr;
  const std::shared_ptr<SessionPage> loadedFrom = load.page.lock();
  // The same page object must still be current; another page, even at the same URL, discards the
  // picture.
  if (!page || page != loadedFrom) return false;
  // A navigation to another URL, or a load in progress, also discards it.
  return sameUrl(page->url(), load.url) && !page->isLoading();
}

Task<std::optional<Picture>> HalvoIncomingCalls::loadAvatar(std::weak_ptr<HalvoIncomingCalls> weakSelf,
                                                            HalvoIncomingCall call) {
  std::optional<AvatarLoad> load;
  std::shared_ptr<PictureDecoder> pictures;
  {
    const auto self = weakSelf.lock();
    if (!self) co_return std::nullopt;
    load = self->beginAvatarLoad(call);
    pictures = self->collaborators_.pictures;
  }
  auto page = load ? load->page.lock() : nullptr;
  if (!page) co_return std::nullopt;

  // Whether the answer may still be used: the task goes on, and nothing it was started for
  // changed meanwhile.
  const auto stillWanted = [&weakSelf, &call, &load](bool cancelled) {
    const auto self = weakSelf.lock();
    return !cancelled && self && self->avatarStillWanted(call, *load);
  };

  std::optional<nlohmann::json> answer;
  auto calling = callPage(std::move(page), std::string(avatarScript()),
                          {{"identity", load->owner.toJson()}, {"path", *call.callerAvatarPath}});
  try {
    answer = co_await std::move(calling);
  } catch (...) {
    answer.reset();
  }
  auto askingAfterScript = isCancelled();
  const bool cancelledDuringScript = co_await std::move(askingAfterScript);
  // Checked before the answer is used at all, even when the script failed.
  if (!stillWanted(cancelledDuringScript)) co_return std::nullopt;

  // The answer must name the same account again, not merely arrive from the same page.
  if (!answer || !answer->is_object() || !isAccountOf(*answer, load->owner)) co_return std::nullopt;
  const auto image = answer->find("image");
  if (image == answer->end()) co_return std::nullopt;
  std::optional<std::string> bytes = CallerAvatar::imageBytes(*image);
  if (!bytes) co_return std::nullopt;

  std::optional<Picture> picture;
  // pictures may be null; decodeAvatar then returns no picture.
  auto decoding = decodeAvatar(*std::move(bytes), std::move(pictures));
  try {
    picture = co_await std::move(decoding);
  } catch (...) {
    picture.reset();
  }
  // Decoding took the picture off the loop for a moment; what held before it must hold after.
  auto askingAfterDecoding = isCancelled();
  const bool cancelledDuringDecoding = co_await std::move(askingAfterDecoding);
  if (!stillWanted(cancelledDuringDecoding)) co_return std::nullopt;
  co_return picture;
}

Task<std::optional<Picture>> decodeAvatar(std::string bytes, std::shared_ptr<PictureDecoder> decoder) {
  // The bytes are inspected for their format before any decoding is requested.
  const std::optional<CallerAvatar::Inspection> inspection = CallerAvatar::inspect(bytes);
  if (!inspection || !decoder) co_return std::nullopt;
  const PictureDecoder::Request request{inspection->format, CallerAvatar::kMaxSide, CallerAvatar::kThumbnailSide};
  auto decoding = decoder->decode(std::move(bytes), request);
  std::optional<Picture> picture = co_await std::move(decoding);
  if (!picture) co_return std::nullopt;
  // The decoder's output is checked again: each side must be 1 to kThumbnailSide pixels, with
  // exactly 4 bytes per pixel, so 32×32 needs 4096 bytes.
  const bool fits = picture->width >= 1 && picture->height >= 1 && picture->width <= CallerAvatar::kThumbnailSide &&
                    picture->height <= CallerAvatar::kThumbnailSide &&
                    picture->rgba.size() == static_cast<std::size_t>(picture->width) *
                                                static_cast<std::size_t>(picture->height) * 4;
  if (!fits) co_return std::nullopt;
  co_return picture;
}

}  // namespace halvo
