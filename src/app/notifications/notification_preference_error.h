#pragma once

#include <stdexcept>

namespace halvo {

// Why the message-preview exchange with the page could not read or change the web application's
// preference. Each case has one fixed sentence, which is what() and what the settings section
// shows.
class NotificationPreferenceError : public std::runtime_error {
 public:
  enum class Case {
    pageUnavailable,  // no signed-in page of the web origin that has finished loading
    accountChanged,   // another account, a navigation, a sign-out or an identity change
    unsupported,      // the web application offers no way to the setting
    busy,             // another dialog of the page is in the way
    failed,           // the change did not show in time, or the answer did not fit
  };

  static NotificationPreferenceError pageUnavailable() { return NotificationPreferenceError(Case::pageUnavailable); }
  static NotificationPreferenceError accountChanged() { return NotificationPreferenceError(Case::accountChanged); }
  static NotificationPreferenceError unsupported() { return NotificationPreferenceError(Case::unsupported); }
  static NotificationPreferenceError busy() { return NotificationPreferenceError(Case::busy); }
  static NotificationPreferenceError failed() { return NotificationPreferenceError(Case::failed); }

  Case errorCase() const { return case_; }

  friend bool operator==(const NotificationPreferenceError& a, const NotificationPreferenceError& b) {
    return a.case_ == b.case_;
  }

 private:
  explicit NotificationPreferenceError(Case errorCase);

  Case case_;
};

}  // namespace halvo
