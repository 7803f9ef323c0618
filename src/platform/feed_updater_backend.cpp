/*
 * Decides whether a newer release is offered by fetching a JSON feed over HTTPS and comparing
 * versions. Configuration::from takes the feed URL and the current version from the bundle.
 * checkForUpdates and checkForUpdatesInBackground both go through start(), which clears canCheck_
 * and spawns run(). run() awaits check(), which fetches the body within size limits, and readFeed,
 * which judges it; run() then tells the presenter. canCheck_ and automaticallyChecks_ are
 * published flags, so observers learn of each change.
 */
#include "platform/feed_updater_backend.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/scope_guard.h"
#include "base/spawn.h"

namespace halvo {
namespace {

constexpr std::string_view kJsonMediaType = "application/json";
// 18 decimal digits always fit in 64 bits.
constexpr std::size_t kMaxComponentDigits = 18;

bool isHttpsPage(const Url& url) { return url.scheme() == "https" && url.host(); }

// A setting without a loader behaves like one with nothing stored, so the built-in default
// applies.
std::optional<bool> storedChoice(const FeedUpdaterBackend::AutomaticChecksSetting& setting) {
  return setting.load ? setting.load() : std::nullopt;
}

// The observer hears the current value at once, then each later change for as long as the
// subscription lives.
Subscription observe(Published<bool>& flag, UpdaterBackend::Observer observer) {
  observer(flag.get());
  return flag.subscribe(std::move(observer));
}

}  // namespace

std::optional<SoftwareVersion> SoftwareVersion::parse(std::string_view text) {
  SoftwareVersion version;
  version.text_ = std::string(text);
  std::string_view rest = text;
  for (;;) {
    // find gives npos when there is no dot, and min clamps it to the size, so the last component
    // runs to the end of the text.
    const std::size_t end = std::min(rest.find('.'), rest.size());
    const std::string_view digits = rest.substr(0, end);
    // Empty components are refused, so "1..2", ".1" and "1." all give none; leading zeros are
    // accepted, and "01" reads as 1.
    if (digits.empty() || digits.size() > kMaxComponentDigits) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    version.components_.push_back(value);
    if (end == rest.size()) break;
    rest.remove_prefix(end + 1);
  }
  return version;
}

// Missing trailing components count as zero, so "1.2" equals "1.2.0". The comparison is numeric,
// so "1.10" is above "1.9"; the stored text plays no part.
std::strong_ordering SoftwareVersion::operator<=>(const SoftwareVersion& other) const {
  const std::size_t count = std::max(components_.size(), other.components_.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t mine = i < components_.size() ? components_[i] : 0;
    const std::uint64_t theirs = i < other.components_.size() ? other.components_[i] : 0;
    if (const auto order = mine <=> theirs; order != 0) return order;
  }
  return std::strong_ordering::equal;
}

FeedUpdaterBackend::AutomaticChecksSetting FeedUpdaterBackend::AutomaticChecksSetting::keptIn(
    std::shared_ptr<UserDefaults> defaults) {
  if (!defaults) throw std::logic_error("the automatic-check choice needs the user defaults");
  return AutomaticChecksSetting{
      .load = [defaults]() -> std::optional<bool> {
        // Only the exact strings "true" and "false" are understood; any other stored value reads
        // as no choice, and the default applies.
        const std::optional<std::string> stored = defaults->string(kAutomaticChecksKey);
        if (stored == "true") return true;
        if (stored == "false") return false;
        return std::nullopt;
      },
      .save = [defaults](bool value) { defaults->setBoolean(kAutomaticChecksKey, value); },
  };
}

std::optional<FeedUpdaterBackend::Configuration> FeedUpdaterBackend::Configuration::from(const Bundle& bundle) {
  const std::optional<std::string> feedText = bundle.string(kFeedUrlKey);
  const std::optional<std::string> versionText = bundle.string(kVersionKey);
  // Both keys must be present as strings; otherwise the backend has no configuration.
  if (!feedText || !versionText) return std::nullopt;
  std::optional<Url> feed = Url::parse(*feedText);
  std::optional<SoftwareVersion> version = SoftwareVersion::parse(*versionText);
  // The feed travels only over HTTPS with the system's trust: it decides which page the user is
  // sent to for a new version.
  if (!feed || !isHttpsPage(*feed) || !version) return std::nullopt;
  return Configuration{*std::move(feed), *std::move(version)};
}

FeedUpdaterBackend::FeedUpdaterBackend(Passkey, Executor& executor, Configuration configuration,
                                       Collaborators collaborators)
    : executor_(executor),
      configuration_(std::move(configuration)),
      collaborators_(std::move(collaborators)),
      automaticallyChecks_(storedChoice(collaborators_.automaticChecks).value_or(kAutomaticChecksByDefault)) {}

std::shared_ptr<FeedUpdaterBackend> FeedUpdaterBackend::make(Executor& executor, Configuration configuration,
                                                             Collaborators collaborators) {
  // Throws std::logic_error when the transport factory or the presenter is missing.
  if (!collaborators.transports || !collaborators.presenter) {
    throw std::logic_error("the update backend needs a transport factory and a presenter");
  }
  return std::make_shared<FeedUpdaterBackend>(Passkey{}, executor, std::move(configuration), std::move(collaborators));
}

std::optional<FeedUpdaterBackend::Found> FeedUpdaterBackend::readFeed(std::string_view body,
                                                                       const SoftwareVersion& current) {
  const std::optional<nlohmann::json> feed = parseJsonObject(body);
  if (!feed) return std::nullopt;
  const auto versionMember = feed->find("version");
  const auto urlMember = feed->find("url");
  if (versionMember == feed->end() || !versionMember->is_string()) return std::nullopt;
  if (urlMember == feed->end() || !urlMember->is_string()) return std::nullopt;
  const std::optional<SoftwareVersion> version = SoftwareVersion::parse(versionMember->get_ref<const std::string&>());
  const std::optional<Url> page = Url::parse(urlMember->get_ref<const std::string&>());
  // The page is opened in the browser; only an https page is offered, whatever the version says.
  if (!version || !page || !isHttpsPage(*page)) return std::nullopt;
  // An equal version counts as current: with current "2.0", a feed saying "2.0.0" offers nothing.
  if (*version <= current) return Found{Found::Kind::current, std::nullopt, std::nullopt};
  return Found{Found::Kind::newer, version->text(), *page};
}

Task<FeedUpdaterBackend::Found> FeedUpdaterBackend::check(Url feed, SoftwareVersion current,
                                                          std::shared_ptr<HttpTransport> transport) {
  // The default Found is what check returns on every path that does not end in a judged feed.
  const Found failed{};
  HttpRequest request{
      .method = "GET",
      .url = feed.absoluteString(),
      .headers = {{"Accept", std::string(kJsonMediaType)}, {"Cache-Control", "no-store"}},
      .body = std::nullopt,
  };
  std::string body;
  try {
    auto sending = transport->send(std::move(request));
    const std::unique_ptr<HttpExchange> exchange = co_await std::move(sending);
    // Cancels the exchange on every way out of this block, including the early returns below, so a
    // refused answer stops its transfer.
    const ScopeGuard stopTransfer([&exchange]() { exchange->cancel(); });
    const HttpResponseHead& head = exchange->head();
    // The media type must equal "application/json" exactly, and the status must be 200.
    if (head.status != 200 || head.mediaType != kJsonMediaType) co_return failed;
    // A declared length over the limit is refused before any body is read. Answers without a
    // declared length are held to the limit chunk by chunk below.
    if (head.declaredLength && *head.declaredLength > kMaxFeedBytes) co_return failed;
    for (;;) {
      auto reading = exchange->nextChunk();
      const std::optional<std::string> chunk = co_await std::move(reading);
      if (!chunk) break;
      // body.size() never exceeds kMaxFeedBytes, so this subtraction cannot wrap; the body may
      // reach the limit exactly but never pass it.
      if (chunk->size() > kMaxFeedBytes - body.size()) co_return failed;
      body += *chunk;
    }
  } catch (const TransportError&) {
    co_return failed;
  }
  // A body that does not read as a valid feed also gives the failed result.
  co_return readFeed(body, current).value_or(failed);
}

Subscription FeedUpdaterBackend::observeCanCheck(Observer observer) { return observe(canCheck_, std::move(observer)); }

Subscription FeedUpdaterBackend::observeAutomaticallyChecks(Observer observer) {
  return observe(automaticallyChecks_, std::move(observer));
}

void FeedUpdaterBackend::setAutomaticallyChecks(bool value) {
  // Setting the value it already has does nothing and saves nothing; otherwise the choice is saved
  // before observers hear of it.
  if (automaticallyChecks_.get() == value) return;
  if (collaborators_.automaticChecks.save) collaborators_.automaticChecks.save(value);
  automaticallyChecks_ = value;
}

void FeedUpdaterBackend::checkForUpdates() { start(true); }

void FeedUpdaterBackend::checkForUpdatesInBackground() { start(false); }

// One check at a time: a request while one runs is dropped, as the can-check flag says.
void FeedUpdaterBackend::start(bool userInitiated) {
  if (!canCheck_.get()) return;
  // Observers of canCheck_ see false until run() ends and its guard sets the flag back.
  canCheck_ = false;
  spawn(executor_, run(shared_from_this(), userInitiated));
}

Task<void> FeedUpdaterBackend::run(std::shared_ptr<FeedUpdaterBackend> self, bool userInitiated) {
  // Whatever happens, the next check can start once this one is over.
  const ScopeGuard ready([&self]() { self->canCheck_ = true; });
  // A transport of the check's own, dropped with its connections when the check is over.
  auto checking = check(self->configuration_.feed, self->configuration_.currentVersion,
                        self->collaborators_.transports->makeTransport(kTransportLimits));
  const Found found = co_await std::move(checking);
  UpdatePresenter& presenter = *self->collaborators_.presenter;
  // Background checks speak only when a newer version is found; a check the user asked for also
  // reports being up to date and failing.
  switch (found.kind) {
    case Found::Kind::newer:
      presenter.showUpdateAvailable(*found.version, *found.page);
      break;
    case Found::Kind::current:
      if (userInitiated) presenter.showUpToDate(self->configuration_.currentVersion.text());
      break;
    case Found::Kind::failed:
      if (userInitiated) presenter.showCheckFailed();
      break;
  }
}

}  // namespace halvo
