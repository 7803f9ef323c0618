#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/web/halvo_web_model.h"
#include "platform/environment.h"
#include "platform/launcher_badge.h"
#include "platform/web_view.h"
#include "shared/native_open_target.h"

namespace halvo {

// The channel from the web application to the shell. A script injected into every main-frame
// document of the main web view announces what the shell does, gives the page a function for
// local alerts and reports the page's unread count; the messages that script and the web
// application post to "halvoNative" become the launcher badge, a local alert, the main window
// brought forward, or a fresh link of the session.
//
// Only messages from the main frame of the main web view, at a trusted origin, are acted on: the
// view's coordinator passes on messages of the main view only, and `handle` checks the frame. One
// instance lives on the main loop for the life of the application.
class HalvoBridge {
 public:
  // The variable that turns native integration off when it is exactly "0".
  static constexpr std::string_view kSwitchVariable = "HALVO_NATIVE_BRIDGE";
  static constexpr std::string_view kHandlerName = "halvoNative";
  static constexpr std::string_view kDefaultTitle = "Halvo";
  static constexpr std::size_t kTitleLimit = 120;
  static constexpr std::size_t kBodyLimit = 240;
  static constexpr std::size_t kTargetIdLimit = 2048;

  using PostLocalAlert =
      std::function<void(std::string title, std::string body, std::optional<NativeOpenTarget> target)>;

  struct Collaborators {
    // The icon's unread badge.
    std::shared_ptr<LauncherBadge> badge;
    // The push coordinator's local alert for the web application, which decides whether and how
    // the alert shows.
    PostLocalAlert postLocalAlert;
    // The session link's answer to a change of the web application's notification policy.
    std::function<void()> notificationPolicyDidChange;
  };

  // Native integration: the injected script and its messages, windows the page opens without a
  // user gesture and call windows, the session link, push registration, the activity monitor and
  // call polling. Off only when HALVO_NATIVE_BRIDGE is exactly "0" (an empty value leaves it on).
  // Read afresh at every call, from the environment the origin rules were configured with.
  static bool isEnabled();
  static bool isEnabled(const Environment& environment);

  // The injected script: run once per main-frame document, at document end, in the page's world.
  static std::string_view script();

  explicit HalvoBridge(Collaborators collaborators);

  // Brings the main window forward (de-iconified, raised and focused); set once the main web view
  // is in a window.
  std::function<void()> bringWindowForward;

  // Acts on one message of the main web view; `model` is the main web view's. Anything that fails
  // a check is dropped without an answer; the message's value is read only after its sender (the
  // main frame, at a trusted origin) has passed.
  void handle(const PageMessage& message, HalvoWebModel& model);

  // Takes the count off the launcher icon when it shows one, and starts again from no count, so
  // that the next count the page reports is sent whatever it is (a sign-out clears the previous
  // account's count this way).
  void clearBadge();

  // A local alert for the web application: `target` (its "kind" and "id") goes with the alert only
  // when it names a valid open target.
  void notify(std::string title, std::string body, const std::map<std::string, std::string>& target);

 private:
  void showUnread(const nlohmann::json& body, HalvoWebModel& model);
  void postAlert(const nlohmann::json& body);

  Collaborators collaborators_;
  // What the badge shows now; it starts empty, so nothing is sent until the count changes.
  int badgeCount_ = 0;
};

}  // namespace halvo
