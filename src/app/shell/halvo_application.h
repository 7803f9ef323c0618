#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "app/app_runtime.h"
#include "app/shell/halvo_updater.h"
#include "base/published.h"

namespace halvo {

// What the application's commands and its settings window need of software updates: whether
// updates are on for this build, the two flags of the update service, the launch check, a check
// the user asks for and the automatic-check switch. With updates off, every action does nothing.
class SoftwareUpdates {
 public:
  virtual ~SoftwareUpdates() = default;

  virtual bool enabled() const = 0;
  virtual Published<bool>& canCheck() = 0;
  virtual Published<bool>& automaticallyChecks() = 0;
  virtual void checkOnLaunch() = 0;
  virtual void checkForUpdates() = 0;
  virtual void setAutomaticallyChecks(bool value) = 0;
};

// Updates that are off: nothing can be checked and nothing happens.
class NoSoftwareUpdates final : public SoftwareUpdates {
 public:
  bool enabled() const override { return false; }
  Published<bool>& canCheck() override { return canCheck_; }
  Published<bool>& automaticallyChecks() override { return automaticallyChecks_; }
  void checkOnLaunch() override {}
  void checkForUpdates() override {}
  void setAutomaticallyChecks(bool) override {}

 private:
  Published<bool> canCheck_{false};
  Published<bool> automaticallyChecks_{false};
};

// Software updates through the process's updater.
class UpdaterSoftwareUpdates final : public SoftwareUpdates {
 public:
  explicit UpdaterSoftwareUpdates(std::shared_ptr<HalvoUpdater> updater) : updater_(std::move(updater)) {}

  bool enabled() const override { return updater_->enabled(); }
  Published<bool>& canCheck() override { return updater_->canCheck; }
  Published<bool>& automaticallyChecks() override { return updater_->automaticallyChecks; }
  void checkOnLaunch() override { updater_->checkOnLaunch(); }
  void checkForUpdates() override { updater_->checkForUpdates(); }
  void setAutomaticallyChecks(bool value) override { updater_->setAutomaticallyChecks(value); }

 private:
  std::shared_ptr<HalvoUpdater> updater_;
};

// The application's scene logic, apart from its windows: the deep links handed to the
// application and the "Reload Halvo" command. Main loop only.
class HalvoApplication {
 public:
  static constexpr std::string_view kTitle = "Vantrel Halvo";
  static constexpr std::string_view kPermissionAlertTitle = "Turn on Halvo notifications?";
  static constexpr std::string_view kPermissionAlertMessage =
      "Notifications are currently turned off for Halvo. Enable them to see message alerts. Halvo asks for this "
      "permission only once.";
  static constexpr std::string_view kOpenNotificationSettings = "Open notification settings";
  static constexpr std::string_view kNotNow = "Not now";
  static constexpr std::string_view kCheckForUpdates = "Check for Updates…";
  static constexpr std::string_view kReloadHalvo = "Reload Halvo";

  explicit HalvoApplication(std::shared_ptr<AppRuntime> runtime);

  // A URL handed to the application, exactly as the desktop gave it. A link that is not one of
  // Halvo's leaves everything as it was; an accepted one brings the main window forward and, with
  // native integration on, asks the page to open its target. Answers whether it was accepted.
  bool openDeepLink(std::string_view text);

  // Loads the current web origin in the main web view, whatever page it shows.
  void reloadHalvo();

  const std::shared_ptr<AppRuntime>& runtime() const { return runtime_; }

 private:
  std::shared_ptr<AppRuntime> runtime_;
};

}  // namespace halvo
