/*
 * Presents the message-preview setting. The model's published values drive showPreference or
 * present, the user's switch starts a change task, and every path ends in present, which publishes
 * new Rows only when they differ. The displayed_ and updating_ flags are shared by the user's
 * actions and the change task: while updating_ is set, the switch is insensitive and keeps the
 * user's position.
 */
#include "app/notifications/notification_preference_section.h"

#include <stdexcept>
#include <utility>

#include "base/spawn.h"

namespace halvo {

std::shared_ptr<NotificationPreferenceSection> NotificationPreferenceSection::make(
    Executor& executor, std::shared_ptr<NotificationPreferenceSettings> model) {
  if (!model) throw std::invalid_argument("the message-preview section needs its setting");
  auto section = std::make_shared<NotificationPreferenceSection>(Passkey{}, executor, std::move(model));
  // The subscriptions capture only a weak pointer, so the model never keeps the section alive, and
  // callbacks after it is gone do nothing.
  std::weak_ptr<NotificationPreferenceSection> weak = section;
  section->enabledSubscription_ = section->model_->enabled.subscribe([weak](const std::optional<bool>&) {
    if (auto self = weak.lock()) self->showPreference();
  });
  section->busySubscription_ = section->model_->busy.subscribe([weak](const bool&) {
    if (auto self = weak.lock()) self->present();
  });
  section->messageSubscription_ = section->model_->message.subscribe([weak](const std::string&) {
    if (auto self = weak.lock()) self->present();
  });
  // Sets the switch from the last-read preference and publishes the first rows before the section
  // is returned.
  section->showPreference();
  return section;
}

NotificationPreferenceSection::NotificationPreferenceSection(Passkey, Executor& executor,
                                                             std::shared_ptr<NotificationPreferenceSettings> model)
    : executor_(executor), model_(std::move(model)) {}

// The switch follows the preference, except while a change started here runs: the user's
// position stays until the change has been answered.
void NotificationPreferenceSection::showPreference() {
  if (!updating_) displayed_ = model_->enabled.get().value_or(false);
  present();
}

void NotificationPreferenceSection::present() {
  const std::optional<bool>& enabled = model_->enabled.get();
  const bool busy = model_->busy.get();
  Rows next;
  next.showsSwitch = enabled.has_value();
  next.switchOn = displayed_;
  next.switchSensitive = !busy && !updating_;
  next.showsProgress = busy;
  next.status = model_->message.get();
  next.showsCheckButton = !enabled && !busy;
  // Publishing only changed rows spares subscribers, such as the GTK section, from redrawing when
  // a callback changes nothing.
  if (!(next == rows.get())) rows = std::move(next);
}

void NotificationPreferenceSection::switchChanged(bool on) {
  if (updating_) {
    // The widget may have moved on its own; show the position that stands.
    present();
    return;
  }
  displayed_ = on;
  updating_ = true;
  present();
  spawn(executor_, changeTask(shared_from_this(), on));
}

Task<void> NotificationPreferenceSection::changeTask(std::shared_ptr<NotificationPreferenceSection> self, bool on) {
  try {
    auto updating = self->model_->update(on);
    co_await std::move(updating);
  } catch (...) {
    // The model turns every failure into its message.
  }
  // Reads the preference back after success or failure alike; an unknown preference shows the
  // switch as off.
  self->displayed_ = self->model_->enabled.get().value_or(false);
  self->updating_ = false;
  self->present();
}

void NotificationPreferenceSection::checkPressed() { spawn(executor_, checkTask(model_)); }

// Holds only the model, not the section, so a check keeps running after the section is gone; its
// result reaches any section through the model's published values.
Task<void> NotificationPreferenceSection::checkTask(std::shared_ptr<NotificationPreferenceSettings> model) {
  auto updating = model->update(std::nullopt);
  co_await std::move(updating);
}

}  // namespace halvo
