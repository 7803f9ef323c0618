/*
 * Keeps a Rows snapshot for the settings view current and carries out its commands. make
 * subscribes to eight published values of the update service and the runtime's push and api parts,
 * and each change reruns present. present rebuilds the whole snapshot and publishes it only when
 * it differs. Commands check that updates or native integration are on, then call the service or
 * spawn push tasks on the runtime's executor.
 */
#include "app/shell/mac_device_settings.h"

#include <utility>

#include "base/spawn.h"

namespace halvo {

std::shared_ptr<MacDeviceSettings> MacDeviceSettings::make(std::shared_ptr<MacRuntime> runtime,
                                                           std::shared_ptr<SoftwareUpdates> updates) {
  auto settings = std::make_shared<MacDeviceSettings>(Passkey{}, std::move(runtime), std::move(updates));
  const std::weak_ptr<MacDeviceSettings> weak = settings;
  // Holds the object weakly, because the sources keep this lambda while the object owns their
  // subscriptions, so a strong capture would keep both alive. The generic parameter lets one
  // lambda serve values of different types.
  const auto refresh = [weak](const auto&) {
    if (const auto self = weak.lock()) self->present();
  };
  MacRuntime& graph = *settings->runtime_;
  auto& subscriptions = settings->subscriptions_;
  subscriptions.push_back(settings->updates_->canCheck().subscribe(refresh));
  subscriptions.push_back(settings->updates_->automaticallyChecks().subscribe(refresh));
  subscriptions.push_back(graph.push->permission.subscribe(refresh));
  subscriptions.push_back(graph.push->testStatus.subscribe(refresh));
  subscriptions.push_back(graph.api->connectionStatus.subscribe(refresh));
  subscriptions.push_back(graph.push->deliveryStatus.subscribe(refresh));
  subscriptions.push_back(graph.push->receiptStatus.subscribe(refresh));
  subscriptions.push_back(graph.push->presentationStatus.subscribe(refresh));
  // Fills rows before any source changes, so it is current from the start.
  settings->present();
  return settings;
}

MacDeviceSettings::MacDeviceSettings(Passkey, std::shared_ptr<MacRuntime> runtime,
                                     std::shared_ptr<SoftwareUpdates> updates)
    : runtime_(std::move(runtime)), updates_(std::move(updates)) {}

void MacDeviceSettings::present() {
  const MacRuntime& graph = *runtime_;
  Rows next;
  next.automaticChecksOn = updates_->automaticallyChecks().get();
  next.automaticChecksSensitive = updates_->enabled();
  next.checkForUpdatesSensitive = updates_->canCheck().get();
  next.permission = graph.push->permission.get();
  next.notificationButtonsSensitive = graph.nativeIntegrationEnabled();
  next.testStatus = graph.push->testStatus.get();
  next.connectionStatus = graph.api->connectionStatus.get();
  next.deliveryStatus = graph.push->deliveryStatus.get();
  next.receiptStatus = graph.push->receiptStatus.get();
  next.presentationStatus = graph.push->presentationStatus.get();
  // Skipped when equal, so subscribers to rows hear only real changes; only operator== is needed.
  if (!(next == rows.get())) rows = std::move(next);
}

void MacDeviceSettings::shown() {
  // The switch on native integration is read afresh whenever the window shows.
  present();
  spawn(runtime_->executor(), refreshOnShow(runtime_));
}

// Takes the runtime by value, so the coroutine frame owns it across suspension independently of
// this object. The preview settings update starts only after the delivery snapshot has finished.
Task<void> MacDeviceSettings::refreshOnShow(std::shared_ptr<MacRuntime> runtime) {
  auto snapshot = runtime->push->refreshDeliverySnapshot();
  co_await std::move(snapshot);
  auto reading = runtime->previewSettings->update(std::nullopt);
  co_await std::move(reading);
}

// When updates are off the request is dropped, yet present still runs and puts the switch back to
// the service's value.
void MacDeviceSettings::setAutomaticallyChecks(bool on) {
  if (updates_->enabled()) updates_->setAutomaticallyChecks(on);
  // The switch shows the service's own value, whatever it made of the request.
  present();
}

void MacDeviceSettings::checkForUpdates() {
  // Rechecks both enabled and canCheck at the click itself rather than relying on the button's
  // sensitivity.
  if (updates_->enabled() && updates_->canCheck().get()) updates_->checkForUpdates();
}

void MacDeviceSettings::enableNotifications() {
  if (!runtime_->nativeIntegrationEnabled()) return;
  spawn(runtime_->executor(), runtime_->push->requestAuthorization());
}

void MacDeviceSettings::sendTestNotification() {
  if (!runtime_->nativeIntegrationEnabled()) return;
  spawn(runtime_->executor(), runtime_->push->sendTestNotification());
}

// Unlike the two commands above, this is not gated on native integration.
void MacDeviceSettings::checkDeliveryStatus() { spawn(runtime_->executor(), runtime_->push->refreshDeliverySnapshot()); }

}  // namespace halvo
