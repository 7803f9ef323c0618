#include "app/presence/halvo_presence_publisher.h"

#include <utility>

#include "base/scope_guard.h"
#include "base/spawn.h"
#include "base/text.h"
#include "base/uuid.h"
#include "scripts/halvo_app_logic_scripts.h"
#include "shared/halvo_origins.h"

namespace halvo {

std::string_view HalvoPresencePublisher::rawValue(Activity activity) {
  switch (activity) {
    case Activity::active:
      return "active";
    case Activity::away:
      return "away";
    case Activity::offline:
      return "offline";
  }
  return "offline";
}

std::shared_ptr<HalvoPresencePublisher> HalvoPresencePublisher::make(Executor& executor, IdentityProvider identity,
                                                                     SessionPageProvider page) {
  return std::shared_ptr<HalvoPresencePublisher>(
      new HalvoPresencePublisher(executor, std::move(identity), std::move(page)));
}

HalvoPresencePublisher::HalvoPresencePublisher(Executor& executor, IdentityProvider identity,
                                               SessionPageProvider page)
    : executor_(executor), identity_(std::move(identity)), page_(std::move(page)) {}

nlohmann::json HalvoPresencePublisher::scriptArguments(const HalvoIdentity& identity, const std::string& clientId,
                                                       bool active, bool leave) {
  return nlohmann::json{
      {"identity", identity.toJson()}, {"clientId", clientId}, {"active", active}, {"leave", leave}};
}

std::optional<HalvoIdentity> HalvoPresencePublisher::currentIdentity() const {
  return identity_ ? identity_() : std::nullopt;
}

void HalvoPresencePublisher::publish(Activity activity, double time) {
  latestTime_ = time;
  desired_ = activity;

  const std::optional<HalvoIdentity> current = currentIdentity();
  if (!current) {
    if (owner_) reset();
    return;
  }
  if (!owner_ || *owner_ != *current) {
    reset();
    owner_ = *current;
  }

  // Going offline ends the stretch at once, even while a report is in flight: its answer then
  // belongs to an older generation and is dropped. The owner stays, so the next report for the
  // same identity simply starts a new stretch.
  if (activity == Activity::offline) {
    if (client_) sendLeave(*current, *client_);
    ++generation_;
    client_.reset();
    busy_ = false;
    sent_.reset();
    return;
  }

  if (busy_) return;
  if (sent_ == activity && time - attemptedAt_ < kRepeatInterval) return;

  // Without a suitable page nothing is recorded, so the next call tries again.
  std::shared_ptr<SessionPage> page = currentPage();
  if (!page) return;

  if (!client_) client_ = Uuid::random().lowerString();
  busy_ = true;
  attemptedAt_ = time;
  sent_ = activity;
  spawn(executor_, runReport(weak_from_this(), std::move(page),
                             scriptArguments(*current, *client_, activity == Activity::active, false), generation_,
                             *current, activity));
}

void HalvoPresencePublisher::reset() {
  if (owner_ && client_) sendLeave(*owner_, *client_);
  ++generation_;
  owner_.reset();
  client_.reset();
  busy_ = false;
  sent_.reset();
  attemptedAt_ = -std::numeric_limits<double>::infinity();
}

void HalvoPresencePublisher::sendLeave(const HalvoIdentity& identity, const std::string& clientId) {
  std::shared_ptr<SessionPage> page = currentPage();
  if (!page) return;
  ++*leavesInFlight_;
  spawn(executor_, runLeave(std::move(page), scriptArguments(identity, clientId, false, true), leavesInFlight_));
}

// Only the main web view showing the current web origin's own host may carry a report: a page
// that is loading, on another host, or on anything the origin rules do not trust could send the
// page's cookies somewhere else or answer for another account.
std::shared_ptr<SessionPage> HalvoPresencePublisher::currentPage() const {
  std::shared_ptr<SessionPage> page = page_ ? page_() : nullptr;
  if (!page || page->isLoading()) return nullptr;
  const std::optional<Url> url = page->url();
  if (!url || !HalvoOrigins::isTrusted(*url)) return nullptr;
  const Url current = HalvoOrigins::current();
  const std::optional<std::string>& pageHost = url->host();
  const std::optional<std::string>& currentHost = current.host();
  if (pageHost.has_value() != currentHost.has_value()) return nullptr;
  if (pageHost && asciiLowercased(*pageHost) != asciiLowercased(*currentHost)) return nullptr;
  return page;
}

void HalvoPresencePublisher::handleResult(std::uint64_t generation, const HalvoIdentity& identity,
                                          Activity activity, bool succeeded) {
  // A leave or reset came in between; it has already cleared `busy_`.
  if (generation != generation_) return;
  busy_ = false;
  // A failure keeps the attempt, so the same activity is tried again once the interval has
  // passed, or sooner when the activity changes.
  if (!succeeded) return;
  const std::optional<HalvoIdentity> current = currentIdentity();
  if (!current || *current != identity) return;
  if (desired_ == activity) return;
  // The activity changed while this report was in flight: report the newer one at once.
  publish(desired_, latestTime_);
}

Task<void> HalvoPresencePublisher::runReport(std::weak_ptr<HalvoPresencePublisher> publisher,
                                             std::shared_ptr<SessionPage> page, nlohmann::json arguments,
                                             std::uint64_t generation, HalvoIdentity identity, Activity activity) {
  bool succeeded = false;
  try {
    Task<nlohmann::json> call = page->callAsyncJavaScript(std::string(scripts::presence), std::move(arguments));
    const nlohmann::json answer = co_await std::move(call);
    succeeded = answer.is_object() && answer.contains("ok") && answer.at("ok").is_boolean() &&
                answer.at("ok").get<bool>();
  } catch (...) {
    // A failed page function, an answer that is not JSON, a navigation away: all count as a
    // failed report, which the next call retries under the usual rule.
    succeeded = false;
  }
  page.reset();
  if (auto self = publisher.lock()) self->handleResult(generation, identity, activity, succeeded);
}

Task<void> HalvoPresencePublisher::runLeave(std::shared_ptr<SessionPage> page, nlohmann::json arguments,
                                            std::shared_ptr<std::size_t> inFlight) {
  // Counted down on every end, a frame released unfinished included.
  const ScopeGuard counted([inFlight]() { --*inFlight; });
  try {
    Task<nlohmann::json> call = page->callAsyncJavaScript(std::string(scripts::presence), std::move(arguments));
    co_await std::move(call);
  } catch (...) {
    // A leave is best effort: whatever the page answers, nothing is retried.
  }
}

}  // namespace halvo
