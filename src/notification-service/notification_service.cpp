#include "notification-service/notification_service.h"

#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/sleep.h"
#include "shared/installation_renewal_client.h"
#include "shared/notification_preview_client.h"

namespace halvo {

namespace {

// An expiry equal to now has passed; one further out than the server ever sets is not trusted.
bool withinDeliveryWindow(double expiresAt, const Clock& clock) {
  const double now = clock.nowMilliseconds();
  return now < expiresAt && expiresAt <= now + NotificationService::kDeliveryWindowMilliseconds;
}

// The delivery a notification carries in its user info; a content without one carries none.
std::optional<NativeDelivery> deliveryIn(const NotificationService::Content& content) {
  if (!content.is_object()) return std::nullopt;
  const auto userInfo = content.find("userInfo");
  if (userInfo == content.end()) return std::nullopt;
  return NativeDelivery::fromUserInfo(*userInfo);
}

// Ends a preview task without a preview: its request, if still pending, gets its original content.
void giveUp(const std::weak_ptr<NotificationService>& weak, const Uuid& revision) {
  if (auto service = weak.lock()) service->finish(std::nullopt, revision);
}

}  // namespace

NotificationService::NotificationService(Passkey, Executor& executor, Collaborators collaborators)
    : executor_(executor), collaborators_(std::move(collaborators)) {}

std::shared_ptr<NotificationService> NotificationService::make(Executor& executor, Collaborators collaborators) {
  if (!collaborators.readContext || !collaborators.fetchPreview || !collaborators.attachImage) {
    throw std::logic_error("the notification service needs a context reader, a preview fetcher and an image attacher");
  }
  return std::make_shared<NotificationService>(Passkey{}, executor, std::move(collaborators));
}

NotificationService::Collaborators NotificationService::productionCollaborators(Platform platform,
                                                                                const Clock& clock) {
  Collaborators collaborators;
  collaborators.readContext = [store = platform.contextStore]() -> std::optional<NotificationPreviewContext> {
    if (!store) return std::nullopt;
    return store->load();
  };
  collaborators.fetchPreview = [readContext = collaborators.readContext,
                                factory = platform.transportFactory](NativeDelivery delivery) {
    return defaultFetchPreview(readContext, factory, std::move(delivery));
  };
  collaborators.attachImage = [decoder = platform.imageDecoder, folder = platform.imageFolder,
                               clock = &clock](NotificationPreview::Image image) {
    return NotificationPreview::Image::attachment(std::move(image), decoder, folder, *clock);
  };
  return collaborators;
}

Task<std::optional<NotificationPreview>> NotificationService::defaultFetchPreview(
    ContextReader readContext, std::shared_ptr<HttpTransportFactory> factory, NativeDelivery delivery) {
  const std::shared_ptr<NotificationPreviewClient> client =
      NotificationPreviewClient::make(std::move(readContext), InstallationRenewalClient::shared(), std::move(factory));
  auto fetching = client->preview(NotificationPreviewClient::Reference::delivery(std::move(delivery)));
  std::optional<NotificationPreview> preview = co_await std::move(fetching);
  co_return preview;
}

void NotificationService::didReceive(Content content, ContentHandler handler) {
  // A request still pending gets its original content before this one is looked at.
  finish(std::nullopt, std::nullopt);

  // Without a revision the request could not be told apart from a later one; it goes through
  // unchanged rather than not at all.
  std::optional<Uuid> made;
  try {
    made = Uuid::random();
  } catch (const std::system_error&) {
  }
  if (!made) {
    if (handler) handler(std::move(content));
    return;
  }
  const Uuid revision = *made;
  handler_ = std::move(handler);
  original_ = content;
  revision_ = revision;

  // Only a delivery for the signed-in account, within its window, is worth a request.
  const std::optional<NativeDelivery> delivery = deliveryIn(content);
  if (!delivery) {
    finish(std::nullopt, revision);
    return;
  }
  const std::optional<NotificationPreviewContext> context = collaborators_.readContext();
  if (!context) {
    finish(std::nullopt, revision);
    return;
  }
  if (!(delivery->account == context->session.identity) ||
      !withinDeliveryWindow(delivery->expiresAt, executor_.clock())) {
    finish(std::nullopt, revision);
    return;
  }

  // Both tasks hold the service weakly: a service that is released ends them without effect.
  const std::weak_ptr<NotificationService> weak = weak_from_this();
  const TaskHandle preview = spawn(executor_, runPreview(weak, *delivery, *context, std::move(content), revision));
  const TaskHandle deadline = spawn(executor_, runDeadline(weak, revision));

  // Kept for cancellation only while this request is still the pending one.
  if (revision_ == revision && handler_) {
    operation_ = preview;
    deadline_ = deadline;
  } else {
    preview.cancel();
    deadline.cancel();
  }
}

void NotificationService::serviceExtensionTimeWillExpire() { finish(std::nullopt, std::nullopt); }

void NotificationService::finish(std::optional<Content> content, std::optional<Uuid> expectedRevision) {
  if (expectedRevision && revision_ != expectedRevision) return;

  ContentHandler handler = std::exchange(handler_, nullptr);
  std::optional<Content> original = std::exchange(original_, std::nullopt);
  const std::optional<TaskHandle> operation = std::exchange(operation_, std::nullopt);
  const std::optional<TaskHandle> deadline = std::exchange(deadline_, std::nullopt);
  revision_.reset();

  if (!handler) return;
  std::optional<Content> delivered = content ? std::move(content) : std::move(original);
  if (!delivered) return;

  if (operation) operation->cancel();
  if (deadline) deadline->cancel();
  handler(std::move(*delivered));
}

Task<void> NotificationService::runPreview(std::weak_ptr<NotificationService> weak, NativeDelivery delivery,
                                           NotificationPreviewContext context, Content content, Uuid revision) {
  // The service is held only while the task looks at it, never across the fetch.
  PreviewFetcher fetch;
  {
    const std::shared_ptr<NotificationService> service = weak.lock();
    if (!service) co_return;
    fetch = service->collaborators_.fetchPreview;
  }

  // An error (renewal busy or refused, transport, decoding, cancellation) counts as no preview.
  std::optional<NotificationPreview> preview;
  try {
    auto fetching = fetch(delivery);
    preview = co_await std::move(fetching);
  } catch (...) {
    preview.reset();
  }
  if (!preview) {
    giveUp(weak, revision);
    co_return;
  }

  // The preview must be of this very delivery, for the account it was asked for.
  if (!(preview->account == context.session.identity) || preview->deliveryId != delivery.deliveryId) {
    giveUp(weak, revision);
    co_return;
  }

  auto cancelledAfterFetch = isCancelled();
  if (co_await std::move(cancelledAfterFetch)) {
    giveUp(weak, revision);
    co_return;
  }

  // The host's content is always an object; anything else cannot be rewritten.
  if (!content.is_object()) {
    giveUp(weak, revision);
    co_return;
  }
  Content rewritten = content;

  rewritten["title"] = NotificationPreview::displayTitle(preview->title, preview->target.kind);
  rewritten["body"] = preview->body;

  // An image that cannot be attached only costs the image.
  if (preview->image) {
    ImageAttacher attach;
    {
      const std::shared_ptr<NotificationService> service = weak.lock();
      if (!service) co_return;
      attach = service->collaborators_.attachImage;
    }
    // The deadline and the host's time-out may finish the request while the image is decoded;
    // the cancellation this brings ends the wait at once.
    std::optional<NotificationAttachment> attachment;
    try {
      auto attaching = attach(std::move(*preview->image));
      attachment = co_await std::move(attaching);
    } catch (...) {
      attachment.reset();
    }
    if (attachment) rewritten["attachments"] = nlohmann::json::array({attachment->toJson()});
  }

  auto cancelledAfterImage = isCancelled();
  if (co_await std::move(cancelledAfterImage)) {
    giveUp(weak, revision);
    co_return;
  }

  const std::shared_ptr<NotificationService> service = weak.lock();
  if (!service) co_return;

  // The application may have signed out, or replaced the context, while the fetch ran.
  const std::optional<NotificationPreviewContext> current = service->collaborators_.readContext();
  if (!current || current->revision != context.revision) {
    service->finish(std::nullopt, revision);
    co_return;
  }

  // The delivery may have expired while the preview was on its way.
  if (!withinDeliveryWindow(delivery.expiresAt, service->executor_.clock())) {
    service->finish(std::nullopt, revision);
    co_return;
  }

  service->finish(std::move(rewritten), revision);
}

Task<void> NotificationService::runDeadline(std::weak_ptr<NotificationService> weak, Uuid revision) {
  // A cancelled sleep means the request was finished some other way.
  bool slept = false;
  try {
    co_await halvo::sleep(kDeadline);
    slept = true;
  } catch (const Cancelled&) {
    slept = false;
  }
  if (!slept) co_return;

  auto cancelled = isCancelled();
  if (co_await std::move(cancelled)) co_return;
  const std::shared_ptr<NotificationService> service = weak.lock();
  if (!service) co_return;

  service->finish(std::nullopt, revision);
}

}  // namespace halvo
