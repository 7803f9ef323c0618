/*
 * Wires an updater to its backend and keeps one updater per process. make builds the updater and
 * ties its two published flags to the backend's observations through weak references.
 * installShared records a maker once; shared runs that maker lazily on first use under a mutex and
 * returns the same instance afterwards. The checking commands reach the backend only while updates
 * are enabled.
 */
#include "app/shell/halvo_updater.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace halvo {
namespace {

constexpr std::string_view kEnabledValue = "YES";

// The mutex guards both fields: maker is set once by installShared, and updater is filled by the
// first shared call.
struct SharedUpdater {
  std::mutex lock;
  std::function<std::shared_ptr<HalvoUpdater>()> maker;
  std::shared_ptr<HalvoUpdater> updater;
};

SharedUpdater& sharedUpdater() {
  // A function-local static, so it is built on first use with thread-safe initialisation.
  static SharedUpdater shared;
  return shared;
}

}  // namespace

bool HalvoUpdater::updatesEnabled(const Bundle& mainBundle) { return mainBundle.string(kEnabledKey) == kEnabledValue; }

std::shared_ptr<UpdaterBackend> HalvoUpdater::backendFor(
    bool enabled, const std::function<std::shared_ptr<UpdaterBackend>()>& makeBackend) {
  // Falls back to the null backend when updates are off, when no maker is given, or when the maker
  // returns null, so the result is never null.
  std::shared_ptr<UpdaterBackend> backend = enabled && makeBackend ? makeBackend() : nullptr;
  if (!backend) backend = std::make_shared<NullUpdaterBackend>();
  return backend;
}

HalvoUpdater::HalvoUpdater(Passkey, bool enabled, std::shared_ptr<UpdaterBackend> backend)
    : enabled_(enabled), backend_(std::move(backend)) {}

std::shared_ptr<HalvoUpdater> HalvoUpdater::make(bool enabled, std::shared_ptr<UpdaterBackend> backend) {
  if (!backend) throw std::logic_error("the updater needs a backend");
  auto updater = std::make_shared<HalvoUpdater>(Passkey{}, enabled, std::move(backend));
  // The observations live as long as the updater; they reach it weakly all the same, since the
  // backend may outlive it.
  std::weak_ptr<HalvoUpdater> weak = updater;
  updater->canCheckObservation_ = updater->backend_->observeCanCheck([weak](bool value) {
    if (auto self = weak.lock()) self->canCheck = value;
  });
  updater->automaticallyChecksObservation_ = updater->backend_->observeAutomaticallyChecks([weak](bool value) {
    if (auto self = weak.lock()) self->automaticallyChecks = value;
  });
  return updater;
}

void HalvoUpdater::installShared(std::function<std::shared_ptr<HalvoUpdater>()> maker) {
  if (!maker) throw std::logic_error("the shared updater needs a maker");
  SharedUpdater& shared = sharedUpdater();
  const std::lock_guard guard(shared.lock);
  if (shared.maker) throw std::logic_error("the shared updater is installed once per process");
  shared.maker = std::move(maker);
}

std::shared_ptr<HalvoUpdater> HalvoUpdater::shared() {
  SharedUpdater& shared = sharedUpdater();
  const std::lock_guard guard(shared.lock);
  if (!shared.updater) {
    if (!shared.maker) throw std::logic_error("the shared updater is used before it was installed");
    // The maker runs with the non-recursive lock held, so it must not call shared itself; if it
    // returns null, the next call runs it again.
    shared.updater = shared.maker();
  }
  return shared.updater;
}

void HalvoUpdater::checkOnLaunch() {
  if (!enabled_ || checkedOnLaunch_ || !automaticallyChecks.get() || !canCheck.get()) return;
  // Set before the backend call, so no later call in this launch can start a second background
  // check.
  checkedOnLaunch_ = true;
  backend_->checkForUpdatesInBackground();
}

void HalvoUpdater::checkForUpdates() {
  if (!enabled_ || !canCheck.get()) return;
  backend_->checkForUpdates();
}

void HalvoUpdater::setAutomaticallyChecks(bool value) {
  if (!enabled_) return;
  backend_->setAutomaticallyChecks(value);
}

}  // namespace halvo
