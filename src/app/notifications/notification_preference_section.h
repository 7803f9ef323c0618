#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/notifications/notification_preference_settings.h"
#include "base/executor.h"
#include "base/published.h"
#include "base/task.h"

namespace halvo {

// The "Message previews" section of the settings window as a presenter: it keeps the section's
// own view state (the switch's position and whether a change started here is running), turns the
// model's state into the rows the section shows, and starts the exchanges that the section's
// switch and button ask for. The GTK section only binds `rows` to widgets and reports the user's
// actions. Main loop only.
class NotificationPreferenceSection : public std::enable_shared_from_this<NotificationPreferenceSection> {
 public:
  // What the section shows, row by row; a row that is not shown has no other meaning.
  struct Rows {
    // The switch and its caption, while the preference is known.
    bool showsSwitch = false;
    bool switchOn = false;
    bool switchSensitive = false;
    // The progress row, while an exchange runs.
    bool showsProgress = false;
    // The status row's text; empty when the row is not shown.
    std::string status;
    // The button that reads the preference, while it is unknown and nothing runs.
    bool showsCheckButton = false;

    friend bool operator==(const Rows&, const Rows&) = default;
  };

  static constexpr std::string_view kTitle = "Message previews";
  static constexpr std::string_view kSwitchLabel = "Show message contents";
  static constexpr std::string_view kSwitchCaption =
      "Include sender names and message text in new alerts. Your system’s preview settings still apply.";
  static constexpr std::string_view kProgressLabel = "Updating message previews…";
  static constexpr std::string_view kCheckButtonLabel = "Check message preview setting";
  static constexpr std::string_view kSwitchIdentifier = "halvo.messagePreviews";
  static constexpr std::string_view kStatusIdentifier = "halvo.messagePreviews.status";

  // A presenter for a section shown now: the switch starts at the preference as last read.
  static std::shared_ptr<NotificationPreferenceSection> make(Executor& executor,
                                                             std::shared_ptr<NotificationPreferenceSettings> model);

  Published<Rows> rows;

  // The user set the switch to `on`. Ignored while a change started here runs; otherwise the
  // change runs, and afterwards the switch shows the preference as read back, so a change that
  // failed or did not take flips it back.
  void switchChanged(bool on);

  // The user asked to read the preference.
  void checkPressed();

  bool displayed() const { return displayed_; }
  bool updating() const { return updating_; }

  struct Passkey {
   private:
    Passkey() = default;
    friend class NotificationPreferenceSection;
  };
  NotificationPreferenceSection(Passkey, Executor& executor, std::shared_ptr<NotificationPreferenceSettings> model);

 private:
  void showPreference();
  void present();
  static Task<void> changeTask(std::shared_ptr<NotificationPreferenceSection> self, bool on);
  static Task<void> checkTask(std::shared_ptr<NotificationPreferenceSettings> model);

  Executor& executor_;
  std::shared_ptr<NotificationPreferenceSettings> model_;
  bool displayed_ = false;
  bool updating_ = false;
  Subscription enabledSubscription_;
  Subscription busySubscription_;
  Subscription messageSubscription_;
};

}  // namespace halvo
