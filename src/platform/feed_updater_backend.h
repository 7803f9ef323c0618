#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/executor.h"
#include "base/published.h"
#include "base/task.h"
#include "base/url.h"
#include "platform/bundle.h"
#include "platform/http_transport.h"
#include "platform/http_transport_factory.h"
#include "platform/updater_backend.h"
#include "platform/user_defaults.h"

namespace halvo {

// A release number as "1.4.2": one or more runs of ASCII digits separated by ".". Versions compare
// component by component as numbers, a missing component counting as 0, so "1.10" is newer than
// "1.9" and "1.2" equals "1.2.0".
class SoftwareVersion {
 public:
  // None for anything else: an empty text, an empty component, a sign, a suffix ("1.2-beta"),
  // white space, or a component of more than 18 digits.
  static std::optional<SoftwareVersion> parse(std::string_view text);

  const std::string& text() const { return text_; }

  std::strong_ordering operator<=>(const SoftwareVersion& other) const;
  bool operator==(const SoftwareVersion& other) const { return (*this <=> other) == 0; }

 private:
  std::string text_;
  std::vector<std::uint64_t> components_;
};

// Tells the user what a check found. The backend asks for at most one of these per check.
class UpdatePresenter {
 public:
  virtual ~UpdatePresenter() = default;

  // A newer version is out; `page` (always https) is where to get it.
  virtual void showUpdateAvailable(const std::string& version, const Url& page) = 0;
  // After a check the user asked for: the running version is the newest.
  virtual void showUpToDate(const std::string& currentVersion) = 0;
  // After a check the user asked for: the feed could not be fetched or read.
  virtual void showCheckFailed() = 0;
};

// The check-only update backend. A check fetches a small JSON feed over the native HTTPS rules,
// `{"version": "1.4.2", "url": "https://…"}`, and compares its version with the running one;
// when the feed's is newer, the presenter offers the page to open in the browser. Nothing is ever
// downloaded or installed: installed packages are updated by the system's package manager.
//
// It can check while it has a feed and no check is running. Automatic checks mean the one check
// the application makes in the background at launch; the switch is the user's choice.
class FeedUpdaterBackend final : public UpdaterBackend, public std::enable_shared_from_this<FeedUpdaterBackend> {
 public:
  static constexpr std::string_view kFeedUrlKey = "HalvoUpdateFeedURL";
  static constexpr std::string_view kVersionKey = "CFBundleShortVersionString";
  // A feed is two short members; nothing larger is read.
  static constexpr std::size_t kMaxFeedBytes = 64 * 1024;
  // A check runs in the background or while the user waits for its answer; a feed that has not
  // come within these times is not coming.
  static constexpr HttpTransport::Limits kTransportLimits{std::chrono::seconds(10), std::chrono::seconds(30)};

  // What a bundle says about its updates: an https feed URL with a host in "HalvoUpdateFeedURL",
  // and the running version in "CFBundleShortVersionString". None when either is missing or
  // unusable, and such a build cannot check.
  struct Configuration {
    Url feed;
    SoftwareVersion currentVersion;

    static std::optional<Configuration> from(const Bundle& bundle);
  };

  // What one check found.
  struct Found {
    enum class Kind { newer, current, failed };
    Kind kind = Kind::failed;
    // For `newer`: the feed's version and page.
    std::optional<std::string> version;
    std::optional<Url> page;
  };

  // Where the user's choice of automatic checks is kept between launches: in the user-defaults
  // file under kAutomaticChecksKey. Without a place, the choice lasts as long as the backend.
  struct AutomaticChecksSetting {
    // The stored choice; none when the user never made one (or it cannot be read).
    std::function<std::optional<bool>()> load;
    std::function<void(bool)> save;

    // The choice kept in `defaults` under kAutomaticChecksKey, as "true" or "false".
    static AutomaticChecksSetting keptIn(std::shared_ptr<UserDefaults> defaults);
  };
  static constexpr std::string_view kAutomaticChecksKey = "halvo.automaticallyChecksForUpdates";
  // A build with a feed checks at launch until the user turns automatic checks off.
  static constexpr bool kAutomaticChecksByDefault = true;

  struct Collaborators {
    std::shared_ptr<HttpTransportFactory> transports;
    std::shared_ptr<UpdatePresenter> presenter;
    AutomaticChecksSetting automaticChecks;
  };

  // A backend whose checks run on `executor`, the main loop, which must outlive it. The automatic
  // check switch starts as the stored choice, else as kAutomaticChecksByDefault.
  static std::shared_ptr<FeedUpdaterBackend> make(Executor& executor, Configuration configuration,
                                                  Collaborators collaborators);

  // Fetches the feed on `transport` and compares it with `current`. Never throws but `Cancelled`.
  static Task<Found> check(Url feed, SoftwareVersion current, std::shared_ptr<HttpTransport> transport);

  // What a feed's body holds when it is usable: a JSON object whose "version" is a version and
  // whose "url" is an https URL with a host; other members are ignored.
  static std::optional<Found> readFeed(std::string_view body, const SoftwareVersion& current);

  Subscription observeCanCheck(Observer observer) override;
  Subscription observeAutomaticallyChecks(Observer observer) override;
  void setAutomaticallyChecks(bool value) override;
  void checkForUpdates() override;
  void checkForUpdatesInBackground() override;

  struct Passkey {
   private:
    Passkey() = default;
    friend class FeedUpdaterBackend;
  };
  FeedUpdaterBackend(Passkey, Executor& executor, Configuration configuration, Collaborators collaborators);

 private:
  void start(bool userInitiated);
  static Task<void> run(std::shared_ptr<FeedUpdaterBackend> self, bool userInitiated);

  Executor& executor_;
  const Configuration configuration_;
  const Collaborators collaborators_;
  Published<bool> canCheck_{true};
  Published<bool> automaticallyChecks_;
};

}  // namespace halvo
