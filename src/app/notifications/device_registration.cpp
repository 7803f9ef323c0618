// Device registration: the push token, the registration passes that send this device's
// description to the server, and the clean-up on sign-out. Part of PushCoordinator.

#include <exception>
#include <string>
#include <utility>

#include "app/native/native_service_error.h"
#include "app/notifications/push_coordinator.h"
#include "base/cancellation.h"
#include "base/decoding_error.h"
#include "base/scope_guard.h"
#include "base/spawn.h"

namespace halvo {

std::string PushCoordinator::registrationFailedStatus(const std::string& domain, long code) {
  return "Push registration failed (" + domain + ", " + std::to_string(code) + "). Reopen Halvo to retry.";
}

std::string PushCoordinator::connectedStatus(const std::string& environment) {
  return "Background alerts connected to Halvo (" + environment + ").";
}

std::string PushCoordinator::confirmationFailedStatus(const std::string& description) {
  return "Halvo could not confirm background alerts. " + description;
}

std::string PushCoordinator::hexToken(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    text += kDigits[value >> 4];
    text += kDigits[value & 0x0F];
  }
  return text;
}

void PushCoordinator::didRegisterForRemoteNotifications(std::string_view deviceToken) {
  ++tokenRevision_;
  registeredPush_ = false;
  apnsToken_ = hexToken(deviceToken);
  deliveryStatus = std::string(kWaitingForConfirmation);
  log(LogLevel::standard,
      "Push alert token received for " + device_.bundleId + " (" + device_.environment + "); token omitted.");
  spawn(executor_, synchronize());
}

void PushCoordinator::didFailToRegisterForRemoteNotifications(const PlatformError& error) {
  registeredPush_ = false;
  deliveryStatus = registrationFailedStatus(error.domain(), error.code());
  log(LogLevel::error, "Push registration failed: " + error.domain() + " " + std::to_string(error.code()));
}

Task<void> PushCoordinator::synchronize() { return synchronizeTask(shared_from_this()); }

Task<void> PushCoordinator::synchronizeTask(std::shared_ptr<PushCoordinator> self) {
  if (self->synchronizing_) {
    // The running pass repeats once for every request that arrives meanwhile, however many.
    self->synchronizationRequested_ = true;
    co_return;
  }
  self->synchronizing_ = true;
  ScopeGuard done([&self]() { self->synchronizing_ = false; });
  try {
    auto running = passes(self);
    co_await std::move(running);
  } catch (const std::exception&) {
    // A pass reports through its status texts only.
  }
}

bool PushCoordinator::isStale(int generation, const std::string& token, std::int64_t revision) const {
  const std::optional<NativeSession>& held = api_->session.get();
  return api_->generation() != generation || !held || held->token != token || tokenRevision_ != revision;
}

Task<void> PushCoordinator::passes(std::shared_ptr<PushCoordinator> self) {
  NativeAPI& api = *self->api_;
  do {
    self->synchronizationRequested_ = false;

    // A session that cannot be refreshed ends the pass quietly, and any repeat with it.
    try {
      auto refreshing = api.refreshSession(false);
      co_await std::move(refreshing);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
      co_return;
    }

    const std::optional<NativeAPI::Authorization> authorization = api.authorization();
    if (!authorization) {
      if (self->apnsToken_) self->deliveryStatus = std::string(kSignInToConnect);
      co_return;
    }
    const int generation = authorization->generation;
    const std::string& token = authorization->session.token;
    const std::int64_t revision = self->tokenRevision_;
    auto asking = self->alertAuthorization_();
    const bool authorized = co_await std::move(asking);
    if (self->isStale(generation, token, revision)) {
      self->synchronizationRequested_ = true;
      continue;
    }

    const bool push = authorization->session.capabilities.push;
    const bool alertsOn = push && authorized;
    const std::optional<std::string>& apnsToken = self->apnsToken_;
    const NativeAPI::Body body{
        {"deviceId", self->device_.id},
        {"bundleId", self->device_.bundleId},
        {"platform", self->device_.platform},
        {"environment", self->device_.environment},
        {"apnsToken", alertsOn && apnsToken ? nlohmann::json(*apnsToken) : nlohmann::json(nullptr)},
        {"voipToken", nullptr},
        {"nativeCalls", false},
    };

    bool send = false;
    if (!authorized) {
      self->deliveryStatus = std::string(kAllowInSettings);
      send = push && apnsToken;
    } else if (!push) {
      self->deliveryStatus = std::string(kNoBackgroundAlerts);
    } else if (apnsToken) {
      send = true;
    } else {
      self->deliveryStatus = std::string(kWaitingForRegistration);
    }
    // Nothing to send and nothing registered: done. With an earlier registration, this body
    // replaces it even though it carries no token.
    if (!send && !self->registeredBody_) co_return;

    std::string key;
    try {
      // The object's keys are sorted, so equal bodies give equal keys.
      key = token + ":" + nlohmann::json(body).dump();
    } catch (const nlohmann::json::exception&) {
      co_return;
    }
    if (!alertsOn) self->registeredPush_ = false;
    if (key == self->registeredBody_ && self->acknowledgedTokenRevision_ == revision) continue;

    std::optional<std::string> failure;
    try {
      auto sending = api.send<NativeAPI::OK>(std::string(kDevicesPath), body, authorization, true);
      co_await std::move(sending);
    } catch (const Cancelled&) {
      throw;
    } catch (const DecodingError&) {
      // An answer of the wrong shape reads as what it is, not as the decoder's field names.
      failure = NativeServiceError::invalidResponse().what();
    } catch (const std::exception& error) {
      failure = error.what();
    }

    if (failure) {
      self->registeredPush_ = false;
      const std::optional<NativeSession>& held = api.session.get();
      // Only the session that signed the request may speak for it.
      if (held && held->token == token) {
        api.connectionStatus = *failure;
        self->deliveryStatus = confirmationFailedStatus(*failure);
      }
      continue;
    }
    if (self->isStale(generation, token, revision)) {
      self->synchronizationRequested_ = true;
      continue;
    }
    self->registeredBody_ = key;
    self->acknowledgedTokenRevision_ = revision;
    if (!alertsOn) {
      self->registeredPush_ = false;
      continue;
    }
    self->registeredPush_ = self->apnsToken_.has_value();
    if (self->apnsToken_) {
      self->deliveryStatus = connectedStatus(self->device_.environment);
      self->log(LogLevel::standard, "Halvo acknowledged the push alert destination (" + self->device_.environment +
                                        "); identifiers omitted.");
    }
  } while (self->synchronizationRequested_);
}

void PushCoordinator::revoke() {
  ++localAlertRevision_;
  registeredBody_.reset();
  registeredPush_ = false;
  deliveryStatus = std::string(kSignInToReconnect);
  ++tokenRevision_;
  acknowledgedTokenRevision_ = -1;
  synchronizationRequested_ = true;
  recentDeliveries_.clear();
  resolvingDeliveries_.clear();
  // Taps queued while nobody was ever signed in wait for the first sign-in.
  if (api_->observedIdentity.get() || api_->session.get()) pendingDeliveries_.clear();
  if (clearSystemNotifications_) clearSystemNotifications_();
}

}  // namespace halvo
