#include "app/web/halvo_bridge.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "app/web/halvo_origins_web.h"
#include "base/text.h"
#include "scripts/halvo_app_logic_scripts.h"
#include "shared/halvo_origins.h"

namespace halvo {

namespace {

const std::string* stringMember(const nlohmann::json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// The sending frame is the main frame of a page whose security origin the trust rule accepts.
bool fromTrustedMainFrame(const PageMessage& message) {
  if (!message.isMainFrame || !message.frameUrl) return false;
  const Url& frame = *message.frameUrl;
  if (!frame.host()) return false;
  return HalvoWebOrigins::isTrusted(frame.scheme(), *frame.host(), frame.port().value_or(0));
}

// A count the page posted: an integer, else 0 (a fraction, a text, a number past 64 bits).
std::int64_t postedCount(const nlohmann::json& body) {
  const auto found = body.find("count");
  if (found == body.end()) return 0;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(value)
               : 0;
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return 0;
}

bool isTargetKind(std::string_view kind) { return kind == "message" || kind == "call" || kind == "event"; }

}  // namespace

bool HalvoBridge::isEnabled() {
  const auto configuration = HalvoOrigins::configuration();
  if (configuration->environment) return isEnabled(*configuration->environment);
  return isEnabled(ProcessEnvironment());
}

bool HalvoBridge::isEnabled(const Environment& environment) {
  return environment.get(kSwitchVariable) != std::optional<std::string>("0");
}

std::string_view HalvoBridge::script() { return scripts::halvo_bridge; }

HalvoBridge::HalvoBridge(Collaborators collaborators) : collaborators_(std::move(collaborators)) {}

void HalvoBridge::handle(const PageMessage& message, HalvoWebModel& model) {
  // The sender first: a message from any other frame or page is dropped before its value is read.
  if (!isEnabled() || !fromTrustedMainFrame(message)) return;
  const std::optional<nlohmann::json> posted = message.body();
  if (!posted || !posted->is_object()) return;
  const nlohmann::json& body = *posted;
  const std::string* kind = stringMember(body, "kind");
  if (kind == nullptr) return;

  if (*kind == "policyChanged") {
    if (collaborators_.notificationPolicyDidChange) collaborators_.notificationPolicyDidChange();
  } else if (*kind == "focusHalvo") {
    if (bringWindowForward) bringWindowForward();
  } else if (*kind == "unread") {
    showUnread(body, model);
  } else if (*kind == "notify") {
    postAlert(body);
  }
}

void HalvoBridge::showUnread(const nlohmann::json& body, HalvoWebModel& model) {
  model.setUnreadCount(postedCount(body));
  const int count = model.unreadCount();
  // The badge hears changes only: the page reports its count afresh after every load.
  if (count == badgeCount_) return;
  badgeCount_ = count;
  if (collaborators_.badge) collaborators_.badge->show(count);
}

void HalvoBridge::clearBadge() {
  // Nothing is sent while nothing shows: a clearing at start (the first identity the page
  // reports) must not send a count before the page's first one.
  if (badgeCount_ == 0) return;
  badgeCount_ = 0;
  if (collaborators_.badge) collaborators_.badge->show(0);
}

void HalvoBridge::postAlert(const nlohmann::json& body) {
  const std::string* title = stringMember(body, "title");
  const std::string* text = stringMember(body, "body");
  std::map<std::string, std::string> target;
  const auto posted = body.find("target");
  if (posted != body.end() && posted->is_object()) {
    const std::string* kind = stringMember(*posted, "kind");
    const std::string* id = stringMember(*posted, "id");
    if (kind != nullptr && isTargetKind(*kind) && id != nullptr && !id->empty() &&
        userPerceivedLength(*id) <= kTargetIdLimit) {
      target = {{"kind", *kind}, {"id", *id}};
    }
  }
  notify(truncated(title != nullptr ? *title : std::string(kDefaultTitle), kTitleLimit),
         truncated(text != nullptr ? *text : std::string(), kBodyLimit), target);
}

void HalvoBridge::notify(std::string title, std::string body, const std::map<std::string, std::string>& target) {
  std::optional<NativeOpenTarget> opens;
  const auto kind = target.find("kind");
  const auto id = target.find("id");
  if (kind != target.end() && id != target.end() && NativeOpenTarget::isValid(kind->second, id->second)) {
    opens = NativeOpenTarget{kind->second, id->second};
  }
  if (collaborators_.postLocalAlert) collaborators_.postLocalAlert(std::move(title), std::move(body), std::move(opens));
}

}  // namespace halvo
