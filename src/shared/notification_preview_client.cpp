#include "shared/notification_preview_client.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/json.h"
#include "base/scope_guard.h"
#include "base/sleep.h"
#include "base/text.h"
#include "base/url.h"
#include "base/uuid.h"
#include "shared/installation_state.h"
#include "shared/native_open_target.h"

namespace halvo {

namespace {

constexpr std::string_view kJsonMediaType = "application/json";
constexpr std::string_view kMessageKind = "message";
constexpr int kDefaultHttpsPort = 443;

// Whether a delivery may still be previewed: it has not expired, and it does not claim to last
// longer than the server ever lets a delivery last. An expiry equal to now has passed.
bool withinDeliveryWindow(double expiresAt, const Clock& clock) {
  const double now = clock.nowMilliseconds();
  return now < expiresAt && expiresAt <= now + NotificationPreviewClient::kDeliveryWindowMilliseconds;
}

// Message identifiers are UUIDs, whose letters are ASCII; no other character lowers into one of
// them, so ASCII lowering compares them as full case folding would.
std::string asciiLower(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lowered;
}

// The "Origin" header names the origin without the slashes a stored origin may carry.
std::string originHeader(std::string_view origin) {
  const std::size_t first = origin.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  const std::size_t last = origin.find_last_not_of('/');
  return std::string(origin.substr(first, last - first + 1));
}

// The renewed record may carry the session only while it still stands for what the context
// was written for: previews allowed, pushes delivered, the same origin and account.
bool fitsContext(const InstallationState& record, const NotificationPreviewContext& context) {
  return record.previews && record.session.capabilities.push && record.origin == context.origin &&
         record.session.identity == context.session.identity;
}

bool sameRevision(const std::optional<NotificationPreviewContext>& current, const NotificationPreviewContext& first) {
  return current && current->revision == first.revision;
}

// After the answer, the installation must still be the one the session came from, still allow
// previews, not be on its way out, and still hold a credential that can be used: otherwise the
// user signed out or withdrew consent while the request was out.
bool installationStillStands(const InstallationRenewalStore& store, const Uuid& epoch, const Clock& clock) {
  std::optional<InstallationState> record;
  try {
    record = store.load();
  } catch (const std::exception&) {
    // A record that cannot be read now proves nothing; it counts as gone.
    return false;
  }
  return record && record->epoch == epoch && record->previews && !record->revoking.value_or(false) &&
         InstallationRenewal::isUsable(record->session.renewal, clock);
}

// The checks that tie an answer to the account and the thing it was asked for, in order; the
// first that fails refuses the preview.
bool isValidPreview(const NotificationPreview& preview, const NotificationPreviewClient::Reference& reference,
                    const HalvoIdentity& account, const Clock& clock) {
  if (preview.account.id != account.id || preview.account.workspaceId != account.workspaceId) return false;
  if (!NativeOpenTarget::isValid(preview.target.kind, preview.target.id)) return false;
  if (userPerceivedLength(preview.title) > NotificationPreviewClient::kMaxTitleCharacters) return false;
  if (userPerceivedLength(preview.body) > NotificationPreviewClient::kMaxBodyCharacters) return false;
  if (const std::string* message = reference.message()) {
    return preview.target.kind == kMessageKind && asciiLower(preview.target.id) == asciiLower(*message);
  }
  const NativeDelivery& delivery = *reference.delivery();
  // The clock is read again: the delivery may have expired while the answer was on its way.
  return preview.deliveryId == delivery.deliveryId && withinDeliveryWindow(delivery.expiresAt, clock);
}

}  // namespace

NotificationPreviewClient::NotificationPreviewClient(Passkey, ContextReader readContext,
                                                     std::shared_ptr<InstallationRenewalClient> renewal,
                                                     std::shared_ptr<HttpTransportFactory> factory,
                                                     std::shared_ptr<HttpTransport> testTransport)
    : readContext_(std::move(readContext)),
      renewal_(std::move(renewal)),
      factory_(std::move(factory)),
      testTransport_(std::move(testTransport)) {}

std::shared_ptr<NotificationPreviewClient> NotificationPreviewClient::make(
    ContextReader readContext, std::shared_ptr<InstallationRenewalClient> renewal,
    std::shared_ptr<HttpTransportFactory> factory) {
  if (!readContext || !renewal || !factory) {
    throw std::logic_error("the preview client needs a context reader, a renewal client and a transport factory");
  }
  return std::make_shared<NotificationPreviewClient>(Passkey{}, std::move(readContext), std::move(renewal),
                                                     std::move(factory), nullptr);
}

std::shared_ptr<NotificationPreviewClient> NotificationPreviewClient::make(
    ContextReader readContext, std::shared_ptr<InstallationRenewalClient> renewal,
    std::shared_ptr<HttpTransport> testTransport) {
  if (!readContext || !renewal || !testTransport) {
    throw std::logic_error("the preview client needs a context reader, a renewal client and a transport");
  }
  return std::make_shared<NotificationPreviewClient>(Passkey{}, std::move(readContext), std::move(renewal), nullptr,
                                                     std::move(testTransport));
}

NotificationPreviewClient::ContextReader NotificationPreviewClient::storedContext(
    std::shared_ptr<const NotificationPreviewContext::Store> store) {
  return [store = std::move(store)]() { return store->load(); };
}

std::optional<std::string> NotificationPreviewClient::path(const Reference& reference, const HalvoIdentity& account,
                                                           const Clock& clock) {
  if (const std::string* message = reference.message()) {
    const std::optional<Uuid> identifier = Uuid::parse(*message);
    if (!identifier) return std::nullopt;
    return "/messages/" + identifier->lowerString() + "/notification-preview";
  }
  const NativeDelivery& delivery = *reference.delivery();
  if (delivery.account.id != account.id || delivery.account.workspaceId != account.workspaceId) return std::nullopt;
  if (!withinDeliveryWindow(delivery.expiresAt, clock)) return std::nullopt;
  return "/deliveries/" + delivery.deliveryId.lowerString() + "/preview";
}

Task<std::optional<NotificationPreview>> NotificationPreviewClient::preview(Reference reference) const {
  return previewTask(shared_from_this(), std::move(reference));
}

Task<std::optional<NotificationPreview>> NotificationPreviewClient::previewTask(
    std::shared_ptr<const NotificationPreviewClient> self, Reference reference) {
  Executor* executor = co_await currentExecutor();
  const Clock& clock = executor->clock();

  const std::optional<NotificationPreviewContext> first = self->readContext_();
  if (!first || !first->isUsable(clock)) co_return std::nullopt;
  const NotificationPreviewContext& context = *first;

  const std::optional<std::string> path = NotificationPreviewClient::path(reference, context.session.identity, clock);
  if (!path) co_return std::nullopt;

  // The session goes only to the context's own origin, over HTTPS, whatever the path resolves to.
  const std::optional<Url> origin = Url::parse(context.origin);
  if (!origin) co_return std::nullopt;
  const std::optional<Url> url = origin->resolve(std::string(kApiPrefix) + *path);
  if (!url) co_return std::nullopt;
  if (url->host() != origin->host() || url->scheme() != "https" ||
      url->port().value_or(kDefaultHttpsPort) != origin->port().value_or(kDefaultHttpsPort)) {
    co_return std::nullopt;
  }

  NativeSession session = context.session;
  if (context.installationEpoch) {
    const Uuid epoch = *context.installationEpoch;
    std::shared_ptr<InstallationRenewalClient> renewal = self->renewal_;
    // Renewing writes the shared record, so it runs under the lock like every other renewal; a
    // record that is still fresh comes back unchanged without a request.
    std::function<Task<InstallationState>()> refresh = [renewal, epoch]() {
      return renewal->refresh(epoch, false, std::nullopt);
    };
    auto locked = renewal->store()->withLock<InstallationState>(std::move(refresh));
    const InstallationState record = co_await std::move(locked);
    if (!fitsContext(record, context)) co_return std::nullopt;
    // The application may have replaced the context while the renewal ran.
    if (!sameRevision(self->readContext_(), context)) co_return std::nullopt;
    session = record.session;
  }

  // A transport of the call's own, dropped on every way out, or the test transport.
  std::shared_ptr<HttpTransport> transport =
      self->testTransport_ ? self->testTransport_ : self->factory_->makeTransport(kTransportLimits);

  HttpRequest request{
      .method = "POST",
      .url = url->absoluteString(),
      .headers =
          {
              {"Authorization", "Bearer " + session.token},
              {"Origin", originHeader(context.origin)},
              {HalvoIdentity::kHeaderName, context.session.identity.headerValue()},
              {"Content-Type", std::string(kJsonMediaType)},
              {"Accept", std::string(kJsonMediaType)},
              {"Cache-Control", "no-store"},
          },
      .body = "{}",
  };

  auto sending = transport->send(std::move(request));
  std::unique_ptr<HttpExchange> exchange = co_await std::move(sending);
  // The transfer stops on every way out, success included, so that nothing more is read.
  const ScopeGuard stopTransfer([&exchange]() { exchange->cancel(); });

  const HttpResponseHead& head = exchange->head();
  if (head.status != 200 || head.mediaType != kJsonMediaType) co_return std::nullopt;
  if (head.declaredLength && *head.declaredLength > kMaxAnswerBytes) co_return std::nullopt;

  // The cap holds before every byte; the cancellation check falls on every multiple of 4,096
  // bytes held, the empty buffer included. Chunks are taken in runs between those two points.
  std::string body;
  for (;;) {
    auto reading = exchange->nextChunk();
    const std::optional<std::string> chunk = co_await std::move(reading);
    if (!chunk) break;
    std::size_t at = 0;
    while (at < chunk->size()) {
      if (body.size() >= kMaxAnswerBytes) co_return std::nullopt;
      if (body.size() % kCancellationInterval == 0) co_await checkCancellation();
      const std::size_t toBoundary = kCancellationInterval - body.size() % kCancellationInterval;
      const std::size_t toCap = kMaxAnswerBytes - body.size();
      const std::size_t run = std::min({chunk->size() - at, toBoundary, toCap});
      body.append(*chunk, at, run);
      at += run;
    }
  }

  if (!sameRevision(self->readContext_(), context)) co_return std::nullopt;
  if (context.installationEpoch &&
      !installationStillStands(*self->renewal_->store(), *context.installationEpoch, clock)) {
    co_return std::nullopt;
  }

  NotificationPreview preview = NotificationPreview::fromJson(parseJson(body));
  if (!isValidPreview(preview, reference, context.session.identity, clock)) co_return std::nullopt;
  co_return preview;
}

}  // namespace halvo
