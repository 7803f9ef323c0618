/*
 * Maintains the settings window's Rows model from the update service and the AppRuntime's push and
 * api state, and runs the window's commands. A change to any of eight published sources calls
 * present, which reads them all again along with nativeIntegrationEnabled. present replaces rows
 * only when something differs.
 */
#include "app/shell/settings_window.h"

#include <utility>

#include "base/spawn.h"

namespace halvo {

std::shared_ptr<SettingsWindow> SettingsWindow::make(std::shared_ptr<AppRuntime> runtime,
                                                           std::shared_ptr<SoftwareUpdates> updates) {
  auto settings = std::make_shared<SettingsWindow>(Passkey{}, std::move(runtime), std::move(updates));
  const std::weak_ptr<SettingsWindow> weak = settings;
  // Captures weakly: the sources hold this lambda while the window holds their subscriptions, so a
  // strong reference would keep both alive.
  const auto refresh = [weak](const auto&) {
    if (const auto self = weak.lock()) self->present();
  };
  AppRuntime& graph = *settings->runtime_;
  auto& subscriptions = settings->subscriptions_;
  subscriptions.push_back(settings->updates_->canCheck().subscribe(refresh));
  subscriptions.push_back(settings->updates_->automaticallyChecks().subscribe(refresh));
  subscriptions.push_back(graph.push->permission.subscribe(refresh));
  subscriptions.push_back(graph.push->testStatus.subscribe(refresh));
  subscriptions.push_back(graph.api->connectionStatus.subscribe(refresh));
  subscriptions.push_back(graph.push->deliveryStatus.subscribe(refresh));
  subscriptions.push_back(graph.push->receiptStatus.subscribe(refresh));
  subscriptions.push_back(graph.push->presentationStatus.subscribe(refresh));
  // Initial fill, without which rows keeps its default until some source first changes.
  settings->present();
  return settings;
}

SettingsWindow::SettingsWindow(Passkey, std::shared_ptr<AppRuntime> runtime,
                                     std::shared_ptr<SoftwareUpdates> updates)
    : runtime_(std::move(runtime)), updates_(std::move(updates)) {}

void SettingsWindow::present() {
  const AppRuntime& graph = *runtime_;
  Rows next;
  next.automaticChecksOn = updates_->automaticallyChecks().get();
  next.automaticChecksSensitive = updates_->enabled();
  next.checkForUpdatesSensitive = updates_->canCheck().get();
  next.permission = graph.push->permission.get();
  // Not subscribed to, so only a call to present picks up a change; shown makes that call when the
  // window opens.
  next.notificationButtonsSensitive = graph.nativeIntegrationEnabled();
  next.testStatus = graph.push->testStatus.get();
  next.connectionStatus = graph.api->connectionStatus.get();
  next.deliveryStatus = graph.push->deliveryStatus.get();
  next.receiptStatus = graph.push->receiptStatus.get();
  next.presentationStatus = graph.push->presentationStatus.get();
  // For example, a canCheck notification that leaves every field as it was publishes nothing.
  if (!(next == rows.get())) rows = std::move(next);
}

void SettingsWindow::shown() {
  // The switch on native integration is read afresh whenever the window shows.
  present();
  // Fire-and-forget: shown returns before the snapshot or the preview reading is done.
  spawn(runtime_->executor(), refreshOnShow(runtime_));
}

// Runs the two reads one after the other. The runtime parameter lives in the coroutine frame, so
// it stays valid even if the window goes away.
Task<void> SettingsWindow::refreshOnShow(std::shared_ptr<AppRuntime> runtime) {
  auto snapshot = runtime->push->refreshDeliverySnapshot();
  co_await std::move(snapshot);
  auto reading = runtime->previewSettings->update(std::nullopt);
  co_await std::move(reading);
}

void SettingsWindow::setAutomaticallyChecks(bool on) {
  if (updates_->enabled()) updates_->setAutomaticallyChecks(on);
  // The switch shows the service's own value, whatever it made of the request.
  present();
}

// Guarded at the call, since the button's sensitivity reflects canCheck alone.
void SettingsWindow::checkForUpdates() {
  if (updates_->enabled() && updates_->canCheck().get()) updates_->checkForUpdates();
}

void SettingsWindow::enableNotifications() {
  if (!runtime_->nativeIntegrationEnabled()) return;
  spawn(runtime_->executor(), runtime_->push->requestAuthorization());
}

void SettingsWindow::sendTestNotification() {
  if (!runtime_->nativeIntegrationEnabled()) return;
  spawn(runtime_->executor(), runtime_->push->sendTestNotification());
}

// No native-integration test here, so the delivery status can be refreshed either way.
void SettingsWindow::checkDeliveryStatus() { spawn(runtime_->executor(), runtime_->push->refreshDeliverySnapshot()); }

}  // namespace halvo
