#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/executor.h"
#include "base/spawn.h"
#include "base/task.h"
#include "base/uuid.h"
#include "platform/http_transport_factory.h"
#include "platform/image_decoder.h"
#include "shared/native_delivery.h"
#include "shared/notification_attachment.h"
#include "shared/notification_preview.h"
#include "shared/notification_preview_context.h"

namespace halvo {

// Rewrites each incoming notification that asks for mutable content with the server's preview
// of its delivery: the title and body are replaced and a preview image attached, provided the
// delivery belongs to the account the application has signed in. In every other case, and when
// the preview is not ready within 12 s or the host's time runs out, the original content goes
// through unchanged. Each request's content handler is called exactly once.
//
// Everything runs on one executor: the entry points, the two tasks of a request and the content
// handler. The request fields therefore need no lock; each finish carries the revision of the
// request it belongs to and the first one clears it, which is what makes delivery exactly-once.
class NotificationService : public std::enable_shared_from_this<NotificationService> {
 public:
  // The notification's content as the host sends it: a JSON object with "title", "subtitle",
  // "body", "userInfo" and "attachments", and whatever else the host put there.
  using Content = nlohmann::json;
  using ContentHandler = std::function<void(Content)>;
  // The shared preview context as it is stored now, or none.
  using ContextReader = std::function<std::optional<NotificationPreviewContext>()>;
  // The server's preview of a delivery, none, or an error; both of the latter leave the
  // notification unchanged.
  using PreviewFetcher = std::function<Task<std::optional<NotificationPreview>>(NativeDelivery)>;
  // The attachment of a preview image: none, or an error, when the image cannot be shown. The
  // image is decoded off the loop, so that the deadline and the host's time-out still come first.
  using ImageAttacher = std::function<Task<std::optional<NotificationAttachment>>(NotificationPreview::Image)>;

  struct Collaborators {
    ContextReader readContext;
    PreviewFetcher fetchPreview;
    ImageAttacher attachImage;
  };

  // What the production collaborators work with; the program's main makes them.
  struct Platform {
    std::shared_ptr<const NotificationPreviewContext::Store> contextStore;
    std::shared_ptr<HttpTransportFactory> transportFactory;
    std::shared_ptr<ImageDecoder> imageDecoder;
    PreviewImageFolder imageFolder;
  };

  // The host waits for a rewritten notification only this long; the preview client's own limits
  // (6 s idle, 8 s in all, plus a renewal first) fit within it.
  static constexpr Duration kDeadline = std::chrono::seconds(12);
  // The server resolves deliveries for seven days; a later expiry is not one it could have set.
  static constexpr double kDeliveryWindowMilliseconds = 604'800'000;

  // The production collaborators: the stored preview context, `defaultFetchPreview` with it, and
  // image attachments written into the program's private preview folder. `clock` must outlive
  // them; it is the clock of the executor the service runs on.
  static Collaborators productionCollaborators(Platform platform, const Clock& clock);

  // Fetches the preview of `delivery` with a new preview client made of `readContext`, the
  // program's shared renewal client and `factory`. Its errors are passed on.
  static Task<std::optional<NotificationPreview>> defaultFetchPreview(ContextReader readContext,
                                                                      std::shared_ptr<HttpTransportFactory> factory,
                                                                      NativeDelivery delivery);

  // `executor` must outlive the service and every task it starts.
  static std::shared_ptr<NotificationService> make(Executor& executor, Collaborators collaborators);

  // One notification request and the handler to call once with the content to show. A request
  // still pending is first finished with its original content.
  void didReceive(Content content, ContentHandler handler);

  // The host's time for the pending request is about to run out: its original content goes now.
  void serviceExtensionTimeWillExpire();

  // Delivers `content` (or, without it, the original content) to the pending handler, at most
  // once. With `expectedRevision`, only while that request is still the pending one.
  void finish(std::optional<Content> content, std::optional<Uuid> expectedRevision);

  // Whether a request is waiting for its content.
  bool hasPendingRequest() const { return static_cast<bool>(handler_); }

  struct Passkey {
   private:
    Passkey() = default;
    friend class NotificationService;
  };
  NotificationService(Passkey, Executor& executor, Collaborators collaborators);

 private:
  static Task<void> runPreview(std::weak_ptr<NotificationService> weak, NativeDelivery delivery,
                               NotificationPreviewContext context, Content content, Uuid revision);
  static Task<void> runDeadline(std::weak_ptr<NotificationService> weak, Uuid revision);

  Executor& executor_;
  Collaborators collaborators_;

  // The request in progress; all empty when none is pending.
  ContentHandler handler_;
  std::optional<Content> original_;
  std::optional<TaskHandle> operation_;
  std::optional<TaskHandle> deadline_;
  // Identifies the request in progress (not the preview context's revision).
  std::optional<Uuid> revision_;
};

}  // namespace halvo
