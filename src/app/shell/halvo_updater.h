#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/published.h"
#include "platform/bundle.h"
#include "platform/updater_backend.h"

namespace halvo {

// Connects the application to its software-update backend: whether updates are on is decided once,
// from the main bundle's "HalvoUpdatesEnabled"; the backend's two flags are mirrored for the views;
// at most one background check is made per launch. The "Check for Updates…" command and the
// settings window's "Updates" section act through it, and do nothing while updates are off,
// whatever the backend reports. Used on the main loop only.
class HalvoUpdater : public std::enable_shared_from_this<HalvoUpdater> {
 public:
  static constexpr std::string_view kEnabledKey = "HalvoUpdatesEnabled";

  // Updates are on only when "HalvoUpdatesEnabled" is the text "YES", exactly: "yes", "1", a
  // Boolean true or a missing key leave them off.
  static bool updatesEnabled(const Bundle& mainBundle);

  // The backend a build gets: `makeBackend` (which makes the real one) only while updates are on,
  // otherwise one that never can check.
  static std::shared_ptr<UpdaterBackend> backendFor(bool enabled,
                                                    const std::function<std::shared_ptr<UpdaterBackend>()>& makeBackend);

  // An updater over `backend`; its flags start as the backend's current values.
  static std::shared_ptr<HalvoUpdater> make(bool enabled, std::shared_ptr<UpdaterBackend> backend);

  // The process's one updater. The composition root installs how it is made once, before the
  // first use; `shared` makes it then and hands out the same one ever after. Calling `shared`
  // before `installShared`, or installing twice, is a programming error (std::logic_error).
  static void installShared(std::function<std::shared_ptr<HalvoUpdater>()> maker);
  static std::shared_ptr<HalvoUpdater> shared();

  bool enabled() const { return enabled_; }
  bool checkedOnLaunch() const { return checkedOnLaunch_; }

  // Whether the backend can start a check now.
  Published<bool> canCheck{false};
  // Whether the backend checks for updates on its own.
  Published<bool> automaticallyChecks{false};

  // The launch check: one background check, made the first time it is called while updates are
  // on, automatic checks are on and a check can start; until then every call may still make it.
  void checkOnLaunch();

  // The menu command and the settings button: a check the user asked for, while updates are on
  // and a check can start.
  void checkForUpdates();

  // The settings switch: hands the choice to the backend while updates are on;
  // `automaticallyChecks` then follows the backend.
  void setAutomaticallyChecks(bool value);

  struct Passkey {
   private:
    Passkey() = default;
    friend class HalvoUpdater;
  };
  HalvoUpdater(Passkey, bool enabled, std::shared_ptr<UpdaterBackend> backend);

 private:
  const bool enabled_;
  const std::shared_ptr<UpdaterBackend> backend_;
  bool checkedOnLaunch_ = false;
  Subscription canCheckObservation_;
  Subscription automaticallyChecksObservation_;
};

}  // namespace halvo
