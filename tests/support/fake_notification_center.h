#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/suspend.h"
#include "platform/notification_center.h"
#include "platform/platform_error.h"

namespace halvo::test {

// A notification centre that answers from fields a test sets and records what it is asked to do.
// Its permission prompt answers from `promptAnswers` in order; with none queued the prompt stays
// open until the test answers it, which is how tests hold a prompt open while other callers come.
// An answered prompt moves the status as the real consent record does: allowed makes it
// authorised, refused makes it denied.
class FakeNotificationCenter final : public NotificationCenter {
 public:
  struct PromptAnswer {
    std::optional<bool> granted;
    std::optional<PlatformError> error;

    static PromptAnswer allow() { return {true, std::nullopt}; }
    static PromptAnswer refuse() { return {false, std::nullopt}; }
    static PromptAnswer fail(PlatformError error) { return {std::nullopt, std::move(error)}; }
  };

  NotificationSettings settings;
  std::deque<PromptAnswer> promptAnswers;
  // Thrown by `add` when set.
  std::optional<PlatformError> addFailure;

  // What was asked.
  int settingsReads = 0;
  int promptsShown = 0;
  std::vector<NotificationRequest> added;
  int removeAllCalls = 0;
  std::vector<std::string> removed;
  int settingsOpened = 0;
  // Whether opening the settings shows the permission prompt again (our own record says refused).
  bool asksAgainInSettings = false;

  std::weak_ptr<NotificationCenterDelegate> delegate;
  std::function<bool()> isActive;
  std::vector<Notification> delivered;

  Task<NotificationSettings> notificationSettings() override;
  Task<bool> requestAuthorization() override;
  Task<void> add(NotificationRequest request) override;
  std::vector<Notification> deliveredNotifications() const override { return delivered; }
  void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override;
  void removeAllDeliveredNotifications() override;
  std::uint64_t clearings() const override { return static_cast<std::uint64_t>(removeAllCalls); }
  // Asks with the prompt while `asksAgainInSettings` holds, else counts `settingsOpened`.
  Task<void> openNotificationSettings() override;
  void setDelegate(std::weak_ptr<NotificationCenterDelegate> value) override { delegate = std::move(value); }
  void setApplicationActive(std::function<bool()> value) override { isActive = std::move(value); }

  // Prompts still open.
  std::size_t openPrompts() const;
  // Answers the oldest open prompt.
  void answerPrompt(PromptAnswer answer);

 private:
  void settle(Resumer<bool>& resumer, const PromptAnswer& answer);

  std::deque<Resumer<bool>> open_;
};

}  // namespace halvo::test
