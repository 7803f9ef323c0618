#pragma once

#include <functional>

#include "base/published.h"

namespace halvo {

// The software-update service that the application's updater drives. It decides how updates are
// found and shown; the application only asks it to check and mirrors its two flags. Everything
// runs on the main loop.
class UpdaterBackend {
 public:
  using Observer = std::function<void(bool)>;

  virtual ~UpdaterBackend() = default;

  // Whether a check can start now. The observer is told the current value at once, then every
  // change, until the subscription ends.
  [[nodiscard]] virtual Subscription observeCanCheck(Observer observer) = 0;

  // Whether the backend checks for updates on its own, which the user can switch; observed the
  // same way.
  [[nodiscard]] virtual Subscription observeAutomaticallyChecks(Observer observer) = 0;
  virtual void setAutomaticallyChecks(bool value) = 0;

  // A check the user asked for: the backend shows its own interface with what it found.
  virtual void checkForUpdates() = 0;

  // A check in the background: the backend shows something only when it found an update.
  virtual void checkForUpdatesInBackground() = 0;
};

// The backend of a build that cannot update itself: it never can check, never checks on its own,
// and ignores every request.
class NullUpdaterBackend final : public UpdaterBackend {
 public:
  Subscription observeCanCheck(Observer observer) override {
    observer(false);
    return {};
  }
  Subscription observeAutomaticallyChecks(Observer observer) override {
    observer(false);
    return {};
  }
  void setAutomaticallyChecks(bool) override {}
  void checkForUpdates() override {}
  void checkForUpdatesInBackground() override {}
};

}  // namespace halvo
