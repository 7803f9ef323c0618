#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "base/task.h"
#include "platform/session_page.h"
#include "shared/halvo_identity.h"

namespace halvo {

// Reports the user's activity on this device (active, away, offline) to the web application's
// presence endpoint. The request runs as a page function inside the signed-in page, so it carries
// the page's own cookies and no native credential. Repeated reports are throttled; one presence
// client identifier is kept per stretch of presence, and the stretch is ended with a leave when the
// device goes offline, when the signed-in identity changes or disappears, and on quit.
//
// Lives on the main loop. Its report tasks hold it weakly: an answer that comes back after the
// publisher is gone, or after a leave or reset moved its generation on, changes nothing.
class HalvoPresencePublisher : public std::enable_shared_from_this<HalvoPresencePublisher> {
 public:
  enum class Activity { active, away, offline };

  // "active", "away" or "offline".
  static std::string_view rawValue(Activity activity);

  // Who is signed in now; none when nobody is.
  using IdentityProvider = std::function<std::optional<HalvoIdentity>()>;

  // An unchanged activity is reported again only once this many seconds have passed since the
  // last attempt, so the monitor's one-second feed costs at most one request per interval.
  static constexpr double kRepeatInterval = 10.0;
  static constexpr std::string_view kPresencePath = "/api/halvo/presence";

  // `executor` is the main loop; it must outlive the publisher.
  static std::shared_ptr<HalvoPresencePublisher> make(Executor& executor, IdentityProvider identity,
                                                      SessionPageProvider page);

  // Reports `activity` when the rules allow; `time` is in seconds of system uptime.
  void publish(Activity activity, double time);

  // Ends the current presence (a leave when one is under way) and forgets its owner and client.
  void reset();

  // What the publisher holds, for views and tests.
  const std::optional<HalvoIdentity>& owner() const { return owner_; }
  const std::optional<std::string>& client() const { return client_; }
  std::uint64_t generation() const { return generation_; }
  bool isBusy() const { return busy_; }
  // Leaves sent whose page function has not ended yet. The program waits for them before it ends
  // (bounded), since a leave's request goes out only once the page has run it.
  std::size_t leavesInFlight() const { return *leavesInFlight_; }

  // The arguments of the page function for one report or leave.
  static nlohmann::json scriptArguments(const HalvoIdentity& identity, const std::string& clientId, bool active,
                                        bool leave);

 private:
  HalvoPresencePublisher(Executor& executor, IdentityProvider identity, SessionPageProvider page);

  void sendLeave(const HalvoIdentity& identity, const std::string& clientId);
  std::shared_ptr<SessionPage> currentPage() const;
  void handleResult(std::uint64_t generation, const HalvoIdentity& identity, Activity activity, bool succeeded);
  std::optional<HalvoIdentity> currentIdentity() const;

  // The page function of one report, answered into handleResult; and of one leave, whose answer
  // is ignored. Each holds the page only while the call runs.
  static Task<void> runReport(std::weak_ptr<HalvoPresencePublisher> publisher, std::shared_ptr<SessionPage> page,
                              nlohmann::json arguments, std::uint64_t generation, HalvoIdentity identity,
                              Activity activity);
  static Task<void> runLeave(std::shared_ptr<SessionPage> page, nlohmann::json arguments,
                             std::shared_ptr<std::size_t> inFlight);

  Executor& executor_;
  IdentityProvider identity_;
  SessionPageProvider page_;
  std::optional<HalvoIdentity> owner_;
  std::optional<std::string> client_;
  std::uint64_t generation_ = 0;
  bool busy_ = false;
  Activity desired_ = Activity::away;
  std::optional<Activity> sent_;
  double attemptedAt_ = -std::numeric_limits<double>::infinity();
  double latestTime_ = 0;
  // Shared with the leave tasks, which may outlive the publisher.
  std::shared_ptr<std::size_t> leavesInFlight_ = std::make_shared<std::size_t>(0);
};

}  // namespace halvo
