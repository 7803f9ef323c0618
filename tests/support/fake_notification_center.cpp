/*
 * Plays the desktop's notification centre. Settings reads and prompts complete through
 * `suspendUntil`. A prompt either takes the next queued answer at once or waits in `open_` until
 * `answerPrompt` settles the oldest unsettled one. `settle` is the one place where an answer
 * changes `settings.authorizationStatus`.
 */
#include "support/fake_notification_center.h"

#include <algorithm>
#include <utility>

namespace halvo::test {

Task<NotificationSettings> FakeNotificationCenter::notificationSettings() {
  ++settingsReads;
  // Copied now, so changes to `settings` after the call do not reach this answer.
  const NotificationSettings answer = settings;
  // Answered later on the loop, as a call to the desktop would be.
  auto waiting = suspendUntil<NotificationSettings>(
      [answer](Resumer<NotificationSettings> resumer) { resumer.resume(answer); });
  const NotificationSettings result = co_await std::move(waiting);
  co_return result;
}

Task<bool> FakeNotificationCenter::requestAuthorization() {
  ++promptsShown;
  std::optional<PromptAnswer> answer;
  if (!promptAnswers.empty()) {
    answer = std::move(promptAnswers.front());
    promptAnswers.pop_front();
  }
  auto waiting = suspendUntil<bool>([this, answer](Resumer<bool> resumer) {
    if (answer) {
      settle(resumer, *answer);
    } else {
      open_.push_back(std::move(resumer));
    }
  });
  const bool granted = co_await std::move(waiting);
  co_return granted;
}

void FakeNotificationCenter::settle(Resumer<bool>& resumer, const PromptAnswer& answer) {
  if (answer.error) {
    resumer.fail(*answer.error);
    return;
  }
  // An error leaves the status as it was; otherwise `allow()` sets authorized and resumes with
  // true, and `refuse()` sets denied and resumes with false.
  settings.authorizationStatus = *answer.granted ? authorization::authorized : authorization::denied;
  resumer.resume(*answer.granted);
}

std::size_t FakeNotificationCenter::openPrompts() const {
  return static_cast<std::size_t>(
      std::count_if(open_.begin(), open_.end(), [](const Resumer<bool>& resumer) { return !resumer.isSettled(); }));
}

// Entries already settled are dropped on the way; with none unsettled, the answer is discarded.
void FakeNotificationCenter::answerPrompt(PromptAnswer answer) {
  while (!open_.empty()) {
    Resumer<bool> resumer = std::move(open_.front());
    open_.pop_front();
    if (resumer.isSettled()) continue;
    settle(resumer, answer);
    return;
  }
}

Task<void> FakeNotificationCenter::openNotificationSettings() {
  if (!asksAgainInSettings) {
    ++settingsOpened;
    co_return;
  }
  // Goes through the prompt path, so `promptsShown` rises and `settingsOpened` does not.
  auto asking = requestAuthorization();
  co_await std::move(asking);
}

Task<void> FakeNotificationCenter::add(NotificationRequest request) {
  // Recorded before `addFailure` is thrown, so failed adds still appear in `added`.
  added.push_back(request);
  if (addFailure) throw *addFailure;
  co_return;
}

void FakeNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
  removed.insert(removed.end(), identifiers.begin(), identifiers.end());
}

void FakeNotificationCenter::removeAllDeliveredNotifications() {
  ++removeAllCalls;
  delivered.clear();
}

}  // namespace halvo::test
