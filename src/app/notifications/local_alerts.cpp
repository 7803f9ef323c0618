// Local alerts that the web application asks for: whether one is posted at all, its text, for a
// message the server's preview with its image, and the checks that nothing changed meanwhile.
// Part of PushCoordinator.

#include <exception>
#include <string>
#include <utility>

#include "app/notifications/push_coordinator.h"
#include "base/spawn.h"
#include "base/text.h"
#include "shared/notification_preview_client.h"

namespace halvo {

namespace {

constexpr std::string_view kMessageKind = "message";

using ContextReader = std::function<std::optional<NotificationPreviewContext>()>;

// A new preview client for every preview, so that nothing passes between accounts or alerts.
Task<std::optional<NotificationPreview>> fetchMessagePreview(ContextReader readContext,
                                                             std::shared_ptr<InstallationRenewalClient> renewal,
                                                             std::shared_ptr<HttpTransportFactory> factory,
                                                             std::string messageId) {
  const std::shared_ptr<NotificationPreviewClient> client =
      NotificationPreviewClient::make(std::move(readContext), std::move(renewal), std::move(factory));
  auto fetching = client->preview(NotificationPreviewClient::Reference::message(std::move(messageId)));
  std::optional<NotificationPreview> preview = co_await std::move(fetching);
  co_return preview;
}

}  // namespace

PushCoordinator::Previews PushCoordinator::Previews::stored(
    std::shared_ptr<const NotificationPreviewContext::Store> store, std::shared_ptr<InstallationRenewalClient> renewal,
    std::shared_ptr<HttpTransportFactory> factory, std::shared_ptr<ImageDecoder> decoder, PreviewImageFolder folder,
    const Clock& clock) {
  Previews previews;
  previews.readContext = [store]() -> std::optional<NotificationPreviewContext> {
    if (!store) return std::nullopt;
    return store->load();
  };
  previews.fetch = [readContext = previews.readContext, renewal, factory](std::string messageId) {
    return fetchMessagePreview(readContext, renewal, factory, std::move(messageId));
  };
  previews.attach = [decoder, folder, clock = &clock](NotificationPreview::Image image) {
    return NotificationPreview::Image::attachment(std::move(image), decoder, folder, *clock);
  };
  return previews;
}

bool PushCoordinator::shouldPostLocalAlert(bool showingHalvo, double now) const {
  if (!api_->observedIdentity.get()) return false;
  const std::optional<double> linkedAt = api_->lastLinkedAt();
  if (!linkedAt || showingHalvo || !registeredPush_) return true;
  // A clock set back makes the interval negative, which counts as fresh; one that is not a
  // number counts as long ago.
  if (!(now - *linkedAt < kLocalAlertQuietMilliseconds)) return true;
  const std::optional<NativeSession>& session = api_->session.get();
  return !session || !session->capabilities.push;
}

bool PushCoordinator::stillSignedInAs(const LocalAlertCapture& capture) const {
  const std::optional<HalvoIdentity>& identity = api_->observedIdentity.get();
  return localAlertRevision_ == capture.revision && api_->generation() == capture.generation && identity &&
      *identity == capture.identity;
}

std::optional<Uuid> PushCoordinator::previewInstallationEpoch() const {
  if (!platform_.previews.readContext) return std::nullopt;
  const std::optional<NotificationPreviewContext> context = platform_.previews.readContext();
  if (!context) return std::nullopt;
  return context->installationEpoch;
}

void PushCoordinator::postLocalAlert(std::string title, std::string body, std::optional<NativeOpenTarget> target) {
  if (target && !NativeOpenTarget::isValid(target->kind, target->id)) target.reset();
  const std::optional<HalvoIdentity> identity = api_->observedIdentity.get();
  if (!identity) return;
  if (!shouldPostLocalAlert(showingHalvo(), executor_.clock().nowMilliseconds())) return;

  NotificationContent content;
  const std::optional<std::string_view> kind =
      target ? std::optional<std::string_view>(target->kind) : std::optional<std::string_view>();
  content.title = truncated(NotificationPreview::displayTitle(title, kind), kMaxAlertTitleCharacters);
  content.body = truncated(body, kMaxAlertBodyCharacters);
  content.sound = true;
  if (target) {
    content.userInfo = nlohmann::json{
        {"kind", target->kind},
        {"id", target->id},
        {"accountId", identity->id},
        {"workspaceId", identity->workspaceId},
    };
  }

  LocalAlertCapture capture{*identity, localAlertRevision_, api_->generation(), previewInstallationEpoch()};
  spawn(executor_, deliverLocalAlert(weak_from_this(), std::move(target), std::move(capture), std::move(content)));
}

Task<void> PushCoordinator::deliverLocalAlert(std::weak_ptr<PushCoordinator> weak,
                                              std::optional<NativeOpenTarget> target, LocalAlertCapture capture,
                                              NotificationContent content) {
  // For a message, the server's preview replaces the page's text, when it is this account's.
  if (target && target->kind == kMessageKind) {
    Previews previews;
    {
      const std::shared_ptr<PushCoordinator> self = weak.lock();
      if (!self) co_return;
      previews = self->platform_.previews;
    }
    std::optional<NotificationPreview> preview;
    if (previews.fetch) {
      try {
        auto fetching = previews.fetch(target->id);
        preview = co_await std::move(fetching);
      } catch (const std::exception&) {
        // The page's own text is shown instead.
        preview.reset();
      }
    }
    if (preview && preview->account == capture.identity) {
      {
        const std::shared_ptr<PushCoordinator> self = weak.lock();
        if (!self || !self->stillSignedInAs(capture)) co_return;
      }
      content.title = NotificationPreview::displayTitle(preview->title, preview->target.kind);
      content.body = preview->body;
      if (preview->image && previews.attach) {
        std::optional<NotificationAttachment> attachment;
        try {
          auto attaching = previews.attach(std::move(*preview->image));
          attachment = co_await std::move(attaching);
        } catch (const std::exception&) {
          // An image that cannot be shown only costs the image.
          attachment.reset();
        }
        if (attachment) content.imagePath = attachment->path;
      }
    }
  }

  std::shared_ptr<NotificationCenter> center;
  {
    const std::shared_ptr<PushCoordinator> self = weak.lock();
    if (!self || !self->stillSignedInAs(capture)) co_return;
    if (!self->shouldPostLocalAlert(self->showingHalvo(), self->executor_.clock().nowMilliseconds())) co_return;
    // Another installation since the request may belong to someone else: only the bare alert.
    if (self->previewInstallationEpoch() != capture.installationEpoch) {
      content.title = std::string(kGenericAlertTitle);
      content.body = std::string(kGenericAlertBody);
      content.imagePath.reset();
    }
    center = self->platform_.notificationCenter;
  }

  NotificationRequest request{Uuid::random().upperString(), std::move(content), NotificationOrigin::local};
  try {
    auto adding = center->add(std::move(request));
    co_await std::move(adding);
  } catch (const std::exception&) {
    // A local alert that cannot be posted is not reported.
  }
}

}  // namespace halvo
