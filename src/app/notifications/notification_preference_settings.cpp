/*
 * Implements the message-preview preference. `make` refuses a missing native API owner. `update`
 * hands the work to a coroutine that holds a shared pointer to the object and runs the exchange
 * for the observed identity. The coroutine writes `enabled`, `busy` and `message` only while its
 * generation, the API generation and the identity are all unchanged. `reset` bumps the generation,
 * so any answer still on its way is dropped.
 */
#include "app/notifications/notification_preference_settings.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "app/notifications/notification_preference_error.h"

namespace halvo {

namespace {

// What the section shows for a failed exchange: the error's own sentence.
std::string describe(const std::exception_ptr& error) {
  // An exception_ptr can only be read by rethrowing it. Anything that is not a std::exception
  // shows the generic failure sentence instead.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return NotificationPreferenceError::failed().what();
  }
}

}  // namespace

std::shared_ptr<NotificationPreferenceSettings> NotificationPreferenceSettings::make(std::shared_ptr<NativeAPI> api,
                                                                                     Exchange exchange) {
  if (!api) throw std::invalid_argument("the message-preview setting needs the native session owner");
  return std::make_shared<NotificationPreferenceSettings>(Passkey{}, std::move(api), std::move(exchange));
}

NotificationPreferenceSettings::NotificationPreferenceSettings(Passkey, std::shared_ptr<NativeAPI> api,
                                                               Exchange exchange)
    : api_(std::move(api)), exchange_(std::move(exchange)) {}

Task<void> NotificationPreferenceSettings::update(std::optional<bool> desired) {
  // Holding shared_from_this keeps the object alive across the suspension, so the object must be
  // owned by a shared_ptr, which make ensures.
  return updateTask(shared_from_this(), desired);
}

Task<void> NotificationPreferenceSettings::updateTask(std::shared_ptr<NotificationPreferenceSettings> self,
                                                      std::optional<bool> desired) {
  // A call made while an exchange is busy returns without touching any state.
  if (self->busy.get()) co_return;
  const std::optional<HalvoIdentity> identity = self->api_->observedIdentity.get();
  // With no observed identity, no exchange is made: the value is forgotten and the unavailable
  // sentence is shown.
  if (!identity) {
    self->enabled = std::nullopt;
    self->message = std::string(NotificationPreferenceError::pageUnavailable().what());
    co_return;
  }

  // Both update and reset increment generation_, so the later comparison notices either a newer
  // update or a reset.
  const int generation = ++self->generation_;
  const int apiGeneration = self->api_->generation();
  self->busy = true;
  // Only a change clears the old sentence up front, so a plain re-read keeps the current status
  // visible until its answer arrives.
  if (desired) self->message = std::string();

  std::optional<bool> answer;
  std::exception_ptr error;
  try {
    auto exchanging = self->exchange_(*identity, desired);
    answer = co_await std::move(exchanging);
  } catch (...) {
    error = std::current_exception();
  }

  // Only an answer for the same exchange, the same native session and the same account counts.
  const bool current = self->generation_ == generation && self->api_->generation() == apiGeneration &&
                       self->api_->observedIdentity.get() == identity;
  if (current && answer) {
    // An answer that differs from the desired value means the change did not take hold: failure is
    // shown and `enabled` keeps its old value.
    if (desired && *answer != *desired) {
      self->message = std::string(NotificationPreferenceError::failed().what());
      self->lastResultWasError_ = true;
    } else {
      const std::optional<bool> previous = self->enabled.get();
      self->enabled = *answer;
      // On a re-read, the sentence is cleared only for a first value, a changed value or a
      // recovery from an error. For example, previous true, answer true and no earlier error keeps
      // whatever sentence is shown.
      if (desired) {
        self->message = std::string(*answer ? kPreviewsShownMessage : kPreviewsHiddenMessage);
      } else if (!previous || *previous != *answer || self->lastResultWasError_) {
        self->message = std::string();
      }
      self->lastResultWasError_ = false;
    }
  } else if (current) {
    self->message = describe(error);
    self->lastResultWasError_ = true;
  }

  // A newer update or a reset owns `busy` once it has taken the generation, so a stale task leaves
  // it alone.
  if (self->generation_ == generation) self->busy = false;
}

void NotificationPreferenceSettings::reset() {
  ++generation_;
  enabled = std::nullopt;
  busy = false;
  message = std::string();
  lastResultWasError_ = false;
}

}  // namespace halvo
