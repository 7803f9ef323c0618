/*
 * Gives each NotificationPreferenceError case its fixed sentence; the constructor indexes the
 * table by the enum's value, so the table must keep the enum's declaration order.
 */
#include "app/notifications/notification_preference_error.h"

#include <string>
#include <string_view>

namespace halvo {
namespace {

// The sentences, in the order of the cases.
constexpr std::string_view kSentences[] = {
    "Sign in to Halvo and wait for it to finish loading, then try again.",
    "Your Halvo account changed. Reopen this panel and try again.",
    "Open Halvo’s settings gear → Notifications to change message previews.",
    "Close the open dialog in Halvo, then try changing message previews again.",
    "Halvo couldn’t update message previews. Try again.",
};

}  // namespace

// The enum's underlying value is the table index, so pageUnavailable, whose value is 0, gets the
// first sentence.
NotificationPreferenceError::NotificationPreferenceError(Case errorCase)
    : std::runtime_error(std::string(kSentences[static_cast<int>(errorCase)])), case_(errorCase) {}

}  // namespace halvo
