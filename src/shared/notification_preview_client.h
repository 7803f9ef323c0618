#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/task.h"
#include "platform/http_transport.h"
#include "platform/http_transport_factory.h"
#include "shared/halvo_identity.h"
#include "shared/installation_renewal_client.h"
#include "shared/native_delivery.h"
#include "shared/notification_preview.h"
#include "shared/notification_preview_context.h"

namespace halvo {

// Fetches the server-rendered preview of one message with the shared device session, and proves
// that the answer belongs to the signed-in account and to the thing that was asked about before
// anyone shows it. The notification service asks for the preview of a remote delivery, the
// application's local alerts for that of a web-application message.
//
// It writes no shared record itself. The application may replace or delete the preview context
// at any time from its own process, so instead of holding a lock across the request the client
// compares the context's revision after the renewal and after the body, and reads the
// installation record again after the body.
//
// One short-lived client per preview; it holds no state between calls. Its tasks keep the client
// alive until they finish.
class NotificationPreviewClient : public std::enable_shared_from_this<NotificationPreviewClient> {
 public:
  // The current preview context, or none when nothing usable is stored.
  using ContextReader = std::function<std::optional<NotificationPreviewContext>()>;

  // What a preview is asked for.
  class Reference {
   public:
    // A delivery from a remote notification (the notification service).
    static Reference delivery(NativeDelivery delivery) { return Reference(std::move(delivery)); }
    // The identifier of a web-application message (the application's local alerts).
    static Reference message(std::string identifier) { return Reference(std::move(identifier)); }

    const NativeDelivery* delivery() const { return std::get_if<NativeDelivery>(&value_); }
    const std::string* message() const { return std::get_if<std::string>(&value_); }

   private:
    explicit Reference(std::variant<NativeDelivery, std::string> value) : value_(std::move(value)) {}
    std::variant<NativeDelivery, std::string> value_;
  };

  // A preview is worth waiting for only briefly: the notification service has 12 s in all for a
  // notification, the renewal included.
  static constexpr HttpTransport::Limits kTransportLimits{std::chrono::seconds(6), std::chrono::seconds(8)};
  // Previews carry at most a small image; anything larger is refused as soon as it is seen to be.
  static constexpr std::size_t kMaxAnswerBytes = 3'000'000;
  // How often a long body looks for its task's cancellation, so that a caller that gave up (the
  // notification service finishing early) stops the read within a few kilobytes.
  static constexpr std::size_t kCancellationInterval = 4096;
  // The server resolves deliveries for seven days; a later expiry is not one it could have set.
  static constexpr double kDeliveryWindowMilliseconds = 604'800'000;
  static constexpr std::size_t kMaxTitleCharacters = 120;
  static constexpr std::size_t kMaxBodyCharacters = 240;
  static constexpr std::string_view kApiPrefix = "/api/halvo/native/v1";

  // A client whose every call makes its own transport with `factory`, with the preview limits,
  // and drops it when the call ends, so that no state passes between accounts or calls.
  static std::shared_ptr<NotificationPreviewClient> make(ContextReader readContext,
                                                         std::shared_ptr<InstallationRenewalClient> renewal,
                                                         std::shared_ptr<HttpTransportFactory> factory);
  // A client that sends every request through `testTransport`, which it never makes or drops.
  static std::shared_ptr<NotificationPreviewClient> make(ContextReader readContext,
                                                         std::shared_ptr<InstallationRenewalClient> renewal,
                                                         std::shared_ptr<HttpTransport> testTransport);

  // The reader both programs use: the stored context as `store` loads it.
  static ContextReader storedContext(std::shared_ptr<const NotificationPreviewContext::Store> store);

  // The request path below the native API prefix for the session of `account`, or none: a
  // message identifier must be a UUID in its 36-character form; a delivery must be addressed to
  // `account` and expire after now but no more than seven days from now. UUIDs go into the path
  // in lower case.
  static std::optional<std::string> path(const Reference& reference, const HalvoIdentity& account,
                                         const Clock& clock);

  // The preview; none for every failed check and every unusable answer. Throws only the renewal
  // lock's or refresh's RenewalFailure, a TransportError, `Cancelled`, or DecodingError for a body
  // that is not a preview. A context with an installation epoch is first renewed, when due, under
  // the renewal lock.
  Task<std::optional<NotificationPreview>> preview(Reference reference) const;

  struct Passkey {
   private:
    Passkey() = default;
    friend class NotificationPreviewClient;
  };
  NotificationPreviewClient(Passkey, ContextReader readContext, std::shared_ptr<InstallationRenewalClient> renewal,
                            std::shared_ptr<HttpTransportFactory> factory,
                            std::shared_ptr<HttpTransport> testTransport);

 private:
  static Task<std::optional<NotificationPreview>> previewTask(std::shared_ptr<const NotificationPreviewClient> self,
                                                              Reference reference);

  ContextReader readContext_;
  std::shared_ptr<InstallationRenewalClient> renewal_;
  std::shared_ptr<HttpTransportFactory> factory_;
  std::shared_ptr<HttpTransport> testTransport_;
};

}  // namespace halvo
