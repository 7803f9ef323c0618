// Presentation while Halvo is in front, taps on notifications, and the resolution of a remote
// delivery into what it opens. Part of PushCoordinator.

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/native/native_service_error.h"
#include "app/notifications/push_coordinator.h"
#include "base/cancellation.h"
#include "base/decoding_error.h"
#include "base/json.h"
#include "base/scope_guard.h"

namespace halvo {

namespace {

// Whether the user info's `key` holds exactly `expected` as a string.
bool stringEquals(const nlohmann::json& userInfo, const char* key, const std::string& expected) {
  const auto value = userInfo.find(key);
  return value != userInfo.end() && value->is_string() && value->get_ref<const std::string&>() == expected;
}

const char* yesNo(bool value) { return value ? "true" : "false"; }

}  // namespace

PushCoordinator::Resolved PushCoordinator::Resolved::fromJson(const nlohmann::json& json) {
  return Resolved{HalvoIdentity::fromJson(requireObject(json, "account")),
                  NativeOpenTarget::fromJson(requireObject(json, "target"))};
}

Task<PresentationOptions> PushCoordinator::willPresent(Notification notification) {
  return willPresentTask(shared_from_this(), std::move(notification));
}

Task<PresentationOptions> PushCoordinator::willPresentTask(std::shared_ptr<PushCoordinator> self,
                                                           Notification notification) {
  // Local alerts and the test notification are what the user asked to see, page in front or not.
  if (notification.request.origin == NotificationOrigin::local) co_return presentation::sound | presentation::banner;

  // A remote notification may announce a call: the call poller looks at the page at once.
  if (self->onRemoteArrival) self->onRemoteArrival();
  const bool visible = self->showingHalvo();
  const PresentationOptions options =
      visible ? presentation::none : presentation::badge | presentation::sound | presentation::banner;
  self->log(LogLevel::standard, std::string("Remote presentation callback: visible Halvo ") + yesNo(visible) +
                                    ", banner requested " + yesNo(!visible) + ". Payload omitted.");
  co_return options;
}

Task<void> PushCoordinator::didReceive(NotificationResponse response) {
  return didReceiveTask(shared_from_this(), std::move(response));
}

Task<void> PushCoordinator::didReceiveTask(std::shared_ptr<PushCoordinator> self, NotificationResponse response) {
  if (response.activationToken && self->onActivationToken) self->onActivationToken(*response.activationToken);
  const NotificationRequest& request = response.notification.request;
  if (request.origin == NotificationOrigin::remote) {
    auto resolving = resolveDeliveryTask(self, request.content.userInfo);
    co_await std::move(resolving);
  } else {
    self->openLocalTarget(request.content.userInfo);
  }
}

Task<void> PushCoordinator::resolveDelivery(nlohmann::json userInfo) {
  return resolveDeliveryTask(shared_from_this(), std::move(userInfo));
}

Task<void> PushCoordinator::resolveDeliveryTask(std::shared_ptr<PushCoordinator> self, nlohmann::json userInfo) {
  const std::optional<NativeDelivery> decoded = NativeDelivery::fromUserInfo(userInfo);
  if (!decoded) co_return;
  const NativeDelivery delivery = *decoded;
  NativeAPI& api = *self->api_;
  const double now = self->executor_.clock().nowMilliseconds();

  // Signed out, the account cannot be compared yet: the tap waits for the next sign-in, once.
  const std::optional<NativeSession>& session = api.session.get();
  if (!session) {
    std::vector<NativeDelivery>& pending = self->pendingDeliveries_;
    const bool queued = std::any_of(pending.begin(), pending.end(), [&delivery](const NativeDelivery& other) {
      return other.deliveryId == delivery.deliveryId;
    });
    if (now < delivery.expiresAt && pending.size() < kMaxPendingDeliveries && !queued) pending.push_back(delivery);
    co_return;
  }

  const HalvoIdentity identity = session->identity;
  if (!(delivery.account == identity)) co_return;
  if (!(now < delivery.expiresAt && delivery.expiresAt <= now + kDeliveryWindowMilliseconds)) co_return;
  const Uuid& id = delivery.deliveryId;
  if (self->recentDeliveries_.contains(id) || self->resolvingDeliveries_.contains(id)) co_return;

  self->resolvingDeliveries_.insert(delivery.deliveryId);
  ScopeGuard resolved([&self, &delivery]() { self->resolvingDeliveries_.erase(delivery.deliveryId); });

  std::optional<Resolved> answer;
  try {
    auto sending = api.send<Resolved>("/deliveries/" + delivery.deliveryId.lowerString() + "/resolve",
                                      NativeAPI::Body{}, std::nullopt, true);
    answer = co_await std::move(sending);
  } catch (const Cancelled&) {
    throw;
  } catch (const DecodingError&) {
    // An answer of the wrong shape reads as what it is, not as the decoder's field names.
    if (self->holdsSessionOf(identity)) {
      api.connectionStatus = std::string(NativeServiceError::invalidResponse().what());
    }
    co_return;
  } catch (const std::exception& error) {
    // Only the account the request was made for hears of its failure.
    if (self->holdsSessionOf(identity)) api.connectionStatus = std::string(error.what());
    co_return;
  }

  // The account may have changed while the request was out, and the server must name this one.
  if (!self->holdsSessionOf(identity) || !(answer->account == identity)) co_return;
  if (!NativeOpenTarget::isValid(answer->target.kind, answer->target.id)) co_return;
  self->recentDeliveries_.insert(delivery.deliveryId);
  if (self->recentDeliveries_.size() > kMaxRecentDeliveries) self->recentDeliveries_ = {delivery.deliveryId};
  if (self->openTarget) self->openTarget(answer->target.kind, answer->target.id);
}

bool PushCoordinator::holdsSessionOf(const HalvoIdentity& identity) const {
  const std::optional<NativeSession>& held = api_->session.get();
  return held && held->identity == identity;
}

Task<void> PushCoordinator::resolvePendingDeliveries() { return resolvePendingTask(shared_from_this()); }

Task<void> PushCoordinator::resolvePendingTask(std::shared_ptr<PushCoordinator> self) {
  const std::vector<NativeDelivery> queued = std::exchange(self->pendingDeliveries_, {});
  for (const NativeDelivery& delivery : queued) {
    // Each tap goes the way of a fresh one, in its JSON form, as it came in the notification.
    auto resolving = resolveDeliveryTask(self, delivery.toJson());
    co_await std::move(resolving);
  }
}

void PushCoordinator::openLocalTarget(const nlohmann::json& userInfo) {
  const std::optional<HalvoIdentity>& identity = api_->observedIdentity.get();
  if (!identity || !userInfo.is_object()) return;
  // An alert posted for another account opens nothing for this one.
  if (!stringEquals(userInfo, "accountId", identity->id) ||
      !stringEquals(userInfo, "workspaceId", identity->workspaceId)) {
    return;
  }
  const auto kind = userInfo.find("kind");
  const auto id = userInfo.find("id");
  if (kind == userInfo.end() || id == userInfo.end() || !kind->is_string() || !id->is_string()) return;
  const std::string& kindText = kind->get_ref<const std::string&>();
  const std::string& idText = id->get_ref<const std::string&>();
  if (!NativeOpenTarget::isValid(kindText, idText)) return;
  if (openTarget) openTarget(kindText, idText);
}

}  // namespace halvo
