#pragma once

#include <deque>
#include <exception>
#include <optional>
#include <vector>

#include "app/notifications/notification_preference_settings.h"
#include "base/suspend.h"
#include "shared/halvo_identity.h"

namespace halvo::test {

// A page exchange that records what it is asked and stays pending until the test answers it, so
// tests can change the account or the native session while an exchange runs.
class PreferenceExchangeStub {
 public:
  struct Call {
    HalvoIdentity identity;
    std::optional<bool> desired;
  };

  std::vector<Call> calls;

  // The exchange to hand the setting; the stub must outlive it.
  NotificationPreferenceSettings::Exchange exchange() {
    return [this](HalvoIdentity identity, std::optional<bool> desired) {
      calls.push_back(Call{std::move(identity), desired});
      return wait(this);
    };
  }

  std::size_t pendingCount() const { return pending_.size(); }

  void answer(bool value) { take().resume(value); }
  void fail(std::exception_ptr error) { take().fail(std::move(error)); }

 private:
  static Task<bool> wait(PreferenceExchangeStub* stub) {
    auto waiting = suspendUntil<bool>([stub](Resumer<bool> resumer) { stub->pending_.push_back(std::move(resumer)); });
    const bool value = co_await waiting;
    co_return value;
  }

  Resumer<bool> take() {
    Resumer<bool> resumer = std::move(pending_.front());
    pending_.pop_front();
    return resumer;
  }

  std::deque<Resumer<bool>> pending_;
};

}  // namespace halvo::test
