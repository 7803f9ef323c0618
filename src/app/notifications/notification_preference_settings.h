#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/native/native_api.h"
#include "base/published.h"
#include "base/task.h"
#include "shared/halvo_identity.h"

namespace halvo {

// The application's view of the message-preview preference, which lives in the web application:
// whether new alerts may show the sender's name and the message text. It reads and changes the
// preference through the page exchange and reports progress and results as one status sentence.
// One exchange runs at a time, and an answer that arrives after a reset, a native session change
// or an identity change is dropped. Main loop only.
class NotificationPreferenceSettings : public std::enable_shared_from_this<NotificationPreferenceSettings> {
 public:
  // The page exchange: for the signed-in identity, reads the preference (no desired value) or
  // changes it, and answers the preference afterwards; fails with a NotificationPreferenceError
  // or another error whose what() can be shown.
  using Exchange = std::function<Task<bool>(HalvoIdentity identity, std::optional<bool> desired)>;

  static constexpr std::string_view kPreviewsShownMessage = "New alerts can show sender names and message text.";
  static constexpr std::string_view kPreviewsHiddenMessage = "Message previews are hidden in new alerts.";

  static std::shared_ptr<NotificationPreferenceSettings> make(std::shared_ptr<NativeAPI> api, Exchange exchange);

  // The preference as last read; none while it has not been read for the current identity.
  Published<std::optional<bool>> enabled;
  // An exchange of the current generation is running.
  Published<bool> busy{false};
  // The status sentence shown under the switch; empty for none.
  Published<std::string> message;

  // Re-reads the preference (no desired value) or changes it. Returns at once while an exchange
  // runs, leaving it undisturbed.
  Task<void> update(std::optional<bool> desired);

  // Forgets everything of the current identity; an exchange still running changes nothing when
  // it ends.
  void reset();

  int generation() const { return generation_; }
  bool lastResultWasError() const { return lastResultWasError_; }

  struct Passkey {
   private:
    Passkey() = default;
    friend class NotificationPreferenceSettings;
  };
  NotificationPreferenceSettings(Passkey, std::shared_ptr<NativeAPI> api, Exchange exchange);

 private:
  static Task<void> updateTask(std::shared_ptr<NotificationPreferenceSettings> self, std::optional<bool> desired);

  std::shared_ptr<NativeAPI> api_;
  Exchange exchange_;
  int generation_ = 0;
  bool lastResultWasError_ = false;
};

}  // namespace halvo
