#include "app/web/session_link.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "app/native/native_keychain.h"
#include "app/native/native_service_error.h"
#include "app/notifications/notification_preference_error.h"
#include "base/decoding_error.h"
#include "base/json.h"
#include "base/scope_guard.h"
#include "base/spawn.h"
#include "base/text.h"
#include "scripts/halvo_app_logic_scripts.h"
#include "shared/halvo_origins.h"
#include "shared/installation_renewal_store.h"
#include "shared/installation_state.h"
#include "shared/native_session.h"

namespace halvo {

namespace {

// 401, 403 and 428 mean that the web sign-in has expired, wherever the link script met them.
bool hasExpiredStatus(const nlohmann::json& result) {
  const auto status = result.find("status");
  if (status == result.end() || !status->is_number_integer()) return false;
  const auto code = status->get<long long>();
  return code == 401 || code == 403 || code == 428;
}

// The string member `key` of an object, or none.
std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool isTrue(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

void signInExpired(NativeAPI& api) {
  api.resetSession();
  api.needsSignIn = true;
  api.connectionStatus = std::string(NativeAPI::kExpiredStatus);
}

// The preview exchange works only on a page of the web origin's own host: a subdomain, trusted
// for everything else, may belong to another part of the service.
bool isOnOriginHost(const Url& url) {
  const std::optional<std::string>& host = url.host();
  const std::optional<std::string> originHost = HalvoOrigins::current().host();
  if (!host || !originHost) return !host && !originHost;
  return asciiLowercased(*host) == asciiLowercased(*originHost);
}

// The linked session when the answer's "session" is a JSON object of at most the accepted size
// that decodes as a session of `identity`.
std::optional<NativeSession> linkedSession(const nlohmann::json& value, const HalvoIdentity& identity) {
  if (!value.is_object()) return std::nullopt;
  try {
    if (serializePlain(value).size() > SessionLink::kMaxSessionBytes) return std::nullopt;
    NativeSession session = NativeSession::fromJson(value);
    if (!(session.identity == identity)) return std::nullopt;
    return session;
  } catch (const DecodingError&) {
    return std::nullopt;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// The cookies of `host` as the store reads them; none when the read fails or has not finished
// within `limit`, in which case it is cancelled. Every link answer that arrives meanwhile waits
// for the comparison this read feeds, so a store that never answers must not hold them for ever.
Task<std::optional<std::vector<Cookie>>> readCookiesWithin(Duration limit, std::shared_ptr<CookieChangeSource> source,
                                                           std::string host) {
  using Read = std::optional<std::vector<Cookie>>;
  auto bounded = suspendUntil<Read>([limit, source = std::move(source),
                                     host = std::move(host)](Resumer<Read> resumer) mutable {
    Executor& executor = resumer.executor();
    const auto timer = std::make_shared<std::optional<TimerId>>();
    const TaskHandle reading =
        spawn(executor, source->cookies(std::move(host)),
              [resumer, timer, &executor](Outcome<std::vector<Cookie>> outcome) mutable {
                if (*timer) executor.cancelTimer(**timer);
                resumer.resume(outcome.succeeded() ? Read(std::move(*outcome.value)) : Read());
              });
    *timer = executor.postAfter(limit, [resumer, reading]() mutable {
      reading.cancel();
      resumer.resume(Read());
    });
  });
  co_return co_await std::move(bounded);
}

}  // namespace

SessionLink::Configuration SessionLink::Configuration::fromBundle(const Bundle& bundle) {
  return Configuration{bundle.identifier(), bundle.string("HalvoAPNSEnvironment")};
}

std::shared_ptr<SessionLink> SessionLink::make(Executor& executor, std::shared_ptr<NativeAPI> api,
                                               Configuration configuration, std::shared_ptr<SessionPage> page,
                                               std::optional<std::string> deviceId,
                                               std::shared_ptr<Keychain> keychain) {
  if (!api) throw std::invalid_argument("a session link needs the native session owner");
  if (!deviceId) {
    if (!keychain) throw std::invalid_argument("a session link needs a device identifier or a keychain to read it from");
    deviceId = NativeKeychain(std::move(keychain), configuration.bundleIdentifier).deviceIdentifier();
  }
  return std::make_shared<SessionLink>(Passkey{}, executor, std::move(api), std::move(configuration), std::move(page),
                                       std::move(*deviceId));
}

SessionLink::SessionLink(Passkey, Executor& executor, std::shared_ptr<NativeAPI> api, Configuration configuration,
                         std::shared_ptr<SessionPage> page, std::string deviceId)
    : executor_(executor),
      api_(std::move(api)),
      configuration_(std::move(configuration)),
      page_(page),
      deviceId_(std::move(deviceId)) {}

SessionLink::~SessionLink() { cancelTimer(); }

// Attaching and the timer.

void SessionLink::attach(std::shared_ptr<SessionWebView> view) {
  detach();
  if (!view) return;
  view_ = view;
  page_ = view->sessionPage();
  if (std::shared_ptr<CookieChangeSource> cookies = view->cookieChanges()) {
    std::weak_ptr<SessionLink> weak = weak_from_this();
    cookieSource_ = cookies;
    cookieSubscription_ = cookies->subscribe([weak]() {
      if (auto self = weak.lock()) self->cookiesDidChange();
    });
  }
  armTimer();
}

void SessionLink::detach() {
  cookieSubscription_.reset();
  cookieSource_.reset();
  ++cookieWatch_;
  comparingCookies_ = false;
  cookiesReportedAgain_ = false;
  lastCookies_.reset();
  cancelTimer();
  view_.reset();
  page_.reset();
  ++generation_;
  ++navigationRevision_;
  // Answers waiting for a comparison go on, and are dropped as asked for before the detachment.
  releaseCookieWaiters();
}

void SessionLink::armTimer() {
  cancelTimer();
  std::weak_ptr<SessionLink> weak = weak_from_this();
  timer_ = executor_.postAfter(kRefreshInterval, [weak]() {
    const std::shared_ptr<SessionLink> self = weak.lock();
    if (!self) return;
    self->timer_.reset();
    self->armTimer();
    self->refresh();
  });
}

void SessionLink::cancelTimer() {
  if (timer_) executor_.cancelTimer(*timer_);
  timer_.reset();
}

// Triggers.

void SessionLink::dropAnswersAndRelink() {
  ++generation_;
  api_->deletePreviewContext();
  refresh();
}

void SessionLink::cookiesDidChange() {
  if (comparingCookies_) {
    cookiesReportedAgain_ = true;
    return;
  }
  std::shared_ptr<CookieChangeSource> source = cookieSource_.lock();
  if (!source) return;
  comparingCookies_ = true;
  spawn(executor_, compareCookies(weak_from_this(), std::move(source), cookieWatch_));
}

Task<void> SessionLink::compareCookies(std::weak_ptr<SessionLink> weak, std::shared_ptr<CookieChangeSource> source,
                                       int watch) {
  // None when the store could not be read, or not within the limit: counted as a change, as every
  // report would be without the comparison.
  std::optional<std::vector<Cookie>> seen;
  try {
    auto reading = readCookiesWithin(kCookieReadLimit, source, HalvoOrigins::current().host().value_or(""));
    seen = co_await std::move(reading);
  } catch (...) {
    seen.reset();
  }
  source.reset();
  const std::shared_ptr<SessionLink> self = weak.lock();
  if (!self || self->cookieWatch_ != watch) co_return;

  if (seen) {
    std::sort(seen->begin(), seen->end(), [](const Cookie& a, const Cookie& b) {
      return std::tie(a.name, a.domain, a.path, a.value) < std::tie(b.name, b.domain, b.path, b.value);
    });
  }
  const bool changed = !seen || !self->lastCookies_ || *seen != *self->lastCookies_;
  self->lastCookies_ = std::move(seen);
  self->comparingCookies_ = false;
  if (changed) self->dropAnswersAndRelink();
  // Answers that waited are judged now, even if reports came in meanwhile, so that a page that
  // keeps re-setting its cookies cannot hold them back for ever.
  self->releaseCookieWaiters();
  if (self->cookiesReportedAgain_) {
    self->cookiesReportedAgain_ = false;
    self->cookiesDidChange();
  }
}

void SessionLink::releaseCookieWaiters() {
  auto waiters = std::move(cookieWaiters_);
  cookieWaiters_.clear();
  for (Resumer<void>& waiter : waiters) waiter.resume();
}

void SessionLink::navigationDidStart() {
  ++generation_;
  ++navigationRevision_;
}

void SessionLink::notificationPolicyDidChange() { dropAnswersAndRelink(); }

void SessionLink::pageDidFinish() {
  if (const std::shared_ptr<SessionPage> page = page_.lock()) {
    const std::optional<Url> url = page->url();
    if (url && HalvoOrigins::isTrusted(*url)) signingOut_ = false;
  }
  refresh();
}

// Refresh and link.

void SessionLink::refresh() {
  const std::optional<NativeSession>& held = api_->session.get();
  if (held && held->renewal) {
    if (signingOut_ || refreshing_) return;
    refreshing_ = true;
    spawn(executor_, renewThenLink(weak_from_this(), api_));
    return;
  }
  link();
}

Task<void> SessionLink::renewThenLink(std::weak_ptr<SessionLink> weak, std::shared_ptr<NativeAPI> api) {
  bool renewed = false;
  try {
    auto renewing = api->refreshSession(false);
    co_await std::move(renewing);
    renewed = true;
  } catch (...) {
    // The native side has written its own status for a failed renewal.
  }
  const std::shared_ptr<SessionLink> self = weak.lock();
  if (!self) co_return;
  self->refreshing_ = false;
  if (renewed) self->link();
}

void SessionLink::link() {
  if (signingOut_) return;
  std::shared_ptr<SessionPage> page = page_.lock();
  if (!page) return;
  const std::optional<Url> url = page->url();
  if (!url || !HalvoOrigins::isTrusted(*url) || page->isLoading() || refreshing_) return;

  const std::shared_ptr<InstallationRenewalClient>& client = api_->renewalClient();
  if (client && !client->store()->isLockAvailable()) {
    api_->connectionStatus = std::string(kGroupMissingStatus);
    return;
  }

  refreshing_ = true;
  spawn(executor_, runLinkScript(weak_from_this(), std::move(page), linkArguments(), generation_, api_->generation()));
}

nlohmann::json SessionLink::linkArguments() const {
  nlohmann::json renewalRequestId = nullptr;
  const std::shared_ptr<InstallationRenewalClient>& client = api_->renewalClient();
  if (client && client->store()->isLockAvailable()) {
    try {
      renewalRequestId = client->store()->exchangeIdentifier();
    } catch (const std::exception&) {
      // Without an identifier the page links without renewal.
    }
  }
  const std::optional<HalvoIdentity>& observed = api_->observedIdentity.get();
  return nlohmann::json{
      {"deviceId", deviceId_},
      {"bundleId", bundleIdentifier()},
      {"platform", RenewalDevice::kPlatform},
      {"environment", configuration_.pushEnvironment.value_or(std::string(kDefaultPushEnvironment))},
      {"renewalRequestId", renewalRequestId},
      {"expectedIdentity", observed ? observed->toJson() : nlohmann::json(nullptr)},
  };
}

Task<void> SessionLink::runLinkScript(std::weak_ptr<SessionLink> weak, std::shared_ptr<SessionPage> page,
                                      nlohmann::json arguments, int linkGeneration, int apiGeneration) {
  std::optional<nlohmann::json> result;
  try {
    auto running = page->callAsyncJavaScript(std::string(scripts::session_link), std::move(arguments));
    result = co_await std::move(running);
  } catch (...) {
    // The script was rejected, or the page could not run it: handled below as no answer.
  }
  page.reset();

  bool comparingCookies = false;
  if (const std::shared_ptr<SessionLink> link = weak.lock()) comparingCookies = link->comparingCookies_;
  if (comparingCookies) {
    // The store reported a change meanwhile, perhaps of nothing: the comparison decides whether
    // the answer still speaks for the page.
    auto comparison = suspendUntil<void>([weak](Resumer<void> resumer) {
      const std::shared_ptr<SessionLink> link = weak.lock();
      if (link && link->comparingCookies_) {
        link->cookieWaiters_.push_back(std::move(resumer));
      } else {
        resumer.resume();
      }
    });
    co_await std::move(comparison);
  }

  const std::shared_ptr<SessionLink> self = weak.lock();
  if (!self) co_return;
  if (self->generation_ != linkGeneration || self->api_->generation() != apiGeneration) {
    // The answer speaks for a page or an account that has changed since: ask again.
    self->refreshing_ = false;
    self->refresh();
    co_return;
  }
  auto handling = handleLinkResult(self, std::move(result), linkGeneration);
  co_await std::move(handling);
}

Task<void> SessionLink::handleLinkResult(std::shared_ptr<SessionLink> self, std::optional<nlohmann::json> result,
                                         int linkGeneration) {
  // The link stays in flight until its answer is handled, the adoption included: an adoption may
  // wait 10 s for the renewal lock and then renew over the network, and a second link meanwhile
  // would post a second native session and adopt it over the first.
  ScopeGuard handled([link = self.get()]() { link->refreshing_ = false; });
  NativeAPI& api = *self->api_;
  const std::string reconnectLater(kReconnectLaterStatus);

  if (!result || !result->is_object()) {
    api.connectionStatus = reconnectLater;
    co_return;
  }
  const std::optional<std::string> state = stringMember(*result, "state");
  if (!state) {
    api.connectionStatus = reconnectLater;
    co_return;
  }

  if (*state == "signedOut") {
    // Nothing was linked and nobody was asked to sign in: there is nothing to tell the user.
    if (!api.session.get() && !api.needsSignIn.get()) {
      api.resetSession();
    } else {
      signInExpired(api);
    }
    co_return;
  }
  if (*state == "sessionUnavailable") {
    if (hasExpiredStatus(*result)) {
      signInExpired(api);
    } else {
      api.connectionStatus = reconnectLater;
    }
    co_return;
  }

  std::optional<HalvoIdentity> identity;
  if (const auto found = result->find("identity"); found != result->end()) {
    try {
      identity = HalvoIdentity::fromJson(*found);
    } catch (const DecodingError&) {
    }
  }
  if (!identity) {
    api.connectionStatus = reconnectLater;
    co_return;
  }
  api.observe(*identity);

  const auto sessionValue = result->find("session");
  if (*state == "connected" && sessionValue != result->end()) {
    const std::optional<NativeSession> session = linkedSession(*sessionValue, *identity);
    if (!session) {
      api.connectionStatus = reconnectLater;
      co_return;
    }
    bool previewConsent = false;
    if (const auto policy = result->find("notificationPolicy"); policy != result->end() && policy->is_object()) {
      previewConsent = isTrue(*policy, "enabled") && isTrue(*policy, "previews");
    }
    RenewalDevice device{self->deviceId_, self->bundleIdentifier(), std::string(RenewalDevice::kPlatform)};
    bool adopted = false;
    try {
      auto adopting = api.adoptLinkedSession(*session, previewConsent, std::move(device), self, linkGeneration);
      co_await std::move(adopting);
      adopted = true;
    } catch (...) {
    }
    // Cleared here rather than on the way out: what follows may start the next link.
    handled.dismiss();
    self->refreshing_ = false;
    if (!self->isCurrent(linkGeneration)) {
      // A cookie change, a navigation or a sign-out came while the adoption ran: its outcome,
      // failure included, no longer speaks for the page, and the link those changes asked for
      // was held back by the single flight, so it starts now.
      self->refresh();
      co_return;
    }
    if (!adopted) {
      api.connectionStatus = reconnectLater;
      co_return;
    }
    if (self->onConnected) self->onConnected();
    co_return;
  }

  // "unavailable", "connected" without a session, or a state this client does not know.
  if (hasExpiredStatus(*result)) {
    signInExpired(api);
  } else {
    api.connectionStatus = std::string(NativeServiceError::unavailable().what());
  }
}

// Sign-out.

Task<bool> SessionLink::signOut() { return signOutTask(shared_from_this()); }

Task<bool> SessionLink::signOutTask(std::shared_ptr<SessionLink> self) {
  self->signingOut_ = true;
  ++self->generation_;
  ++self->navigationRevision_;
  bool revoked = false;
  try {
    auto forgetting = self->api_->forgetInstallation();
    co_await std::move(forgetting);
    revoked = true;
  } catch (...) {
  }
  if (!revoked) {
    self->api_->connectionStatus = std::string(kSignOutUnconfirmedStatus);
    co_return false;
  }
  self->api_->resetSession();
  co_return true;
}

// The message-preview exchange.

Task<bool> SessionLink::notificationPreviews(HalvoIdentity identity, std::optional<bool> desired) {
  return previewsTask(shared_from_this(), std::move(identity), desired);
}

Task<bool> SessionLink::previewsTask(std::shared_ptr<SessionLink> self, HalvoIdentity identity,
                                     std::optional<bool> desired) {
  std::shared_ptr<SessionPage> page = self->page_.lock();
  const std::optional<Url> url = page ? page->url() : std::nullopt;
  if (self->signingOut_ || !url || !HalvoOrigins::isTrusted(*url) || !isOnOriginHost(*url) || page->isLoading()) {
    throw NotificationPreferenceError::pageUnavailable();
  }
  NativeAPI& api = *self->api_;
  if (api.observedIdentity.get() != std::optional<HalvoIdentity>(identity)) {
    throw NotificationPreferenceError::accountChanged();
  }

  const int apiGeneration = api.generation();
  const int revision = self->navigationRevision_;
  nlohmann::json arguments{
      {"identity", identity.toJson()},
      {"desired", desired ? nlohmann::json(*desired) : nlohmann::json(nullptr)},
  };
  nlohmann::json result;
  std::exception_ptr runFailure;
  try {
    auto running = page->callAsyncJavaScript(std::string(scripts::notification_previews), std::move(arguments));
    result = co_await std::move(running);
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    runFailure = std::current_exception();
  }
  page.reset();

  // Checked before the script's own failure: a navigation ends the running call with an error of
  // its own, and what the user must read then is that the account or page changed under the call.
  if (api.generation() != apiGeneration || self->navigationRevision_ != revision ||
      api.observedIdentity.get() != std::optional<HalvoIdentity>(identity) || self->signingOut_) {
    throw NotificationPreferenceError::accountChanged();
  }
  if (runFailure) std::rethrow_exception(runFailure);
  const std::optional<std::string> state = result.is_object() ? stringMember(result, "state") : std::nullopt;
  if (!state) throw NotificationPreferenceError::failed();

  if (*state == "ready") {
    const auto enabled = result.find("enabled");
    if (enabled == result.end() || !enabled->is_boolean()) throw NotificationPreferenceError::failed();
    const bool value = enabled->get<bool>();
    if (desired && *desired != value) throw NotificationPreferenceError::failed();
    // A confirmed change: the next link sends the new preference, and stores a preview context
    // again only if previews are now allowed.
    if (desired) self->dropAnswersAndRelink();
    co_return value;
  }
  if (*state == "accountChanged") throw NotificationPreferenceError::accountChanged();
  if (*state == "unsupported") throw NotificationPreferenceError::unsupported();
  if (*state == "busy") throw NotificationPreferenceError::busy();
  throw NotificationPreferenceError::failed();
}

}  // namespace halvo
