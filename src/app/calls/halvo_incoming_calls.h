#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/calls/halvo_incoming_call.h"
#include "base/executor.h"
#include "base/task.h"
#include "base/url.h"
#include "platform/picture_decoder.h"
#include "platform/process_activity.h"
#include "platform/session_page.h"
#include "shared/halvo_identity.h"

namespace halvo {

// Finds the one-to-one calls ringing for the signed-in user and offers the newest one through the
// incoming-call panel. It sends no request of its own: every three seconds it runs a page script
// in the main web view, so the web application's request carries the page's own cookies, checks
// the answer again natively, leaves out the calls the user accepted or dismissed in the panel, and
// keeps the first call left as `current`. The panel shows exactly `current`: every change of it
// to none is followed by `hide`, every change to another call by `show`.
//
// One instance lives on the main loop for the life of the program. Its timer and its page
// scripts hold it weakly; answers that arrive after a stop (a sign-out, sleep, a navigation of the
// main frame) are dropped by the generation they carry.
class HalvoIncomingCalls : public std::enable_shared_from_this<HalvoIncomingCalls> {
 public:
  using IdentityProvider = std::function<std::optional<HalvoIdentity>()>;
  using Show = std::function<void(const HalvoIncomingCall&)>;
  using Hide = std::function<void()>;

  static constexpr Duration kPollInterval{3000};
  // At most this many calls cross from the page; an answer holding more is refused whole.
  static constexpr std::size_t kMaxCalls = 8;
  static constexpr std::string_view kActivityReason = "Receive incoming Halvo calls";

  struct Collaborators {
    // Keeps the program from being throttled while it waits for calls; may be inert.
    std::shared_ptr<ProcessActivity> activity;
    // Decodes callers' pictures away from the main loop.
    std::shared_ptr<PictureDecoder> pictures;
  };

  // `executor` is the main loop; it must outlive the poller. `identity` says who is signed in now,
  // `page` gives the main web view; `show` and `hide` drive the panel.
  static std::shared_ptr<HalvoIncomingCalls> make(Executor& executor, IdentityProvider identity,
                                                  SessionPageProvider page, Show show, Hide hide,
                                                  Collaborators collaborators);

  // The page scripts, each the body of an async function. The bootstrap script takes the argument
  // `identity` ({id, workspaceId}); the avatar script takes `identity` and `path`.
  static std::string_view bootstrapScript();
  static std::string_view avatarScript();

  // Starts the repeating poll unless it runs already, and polls once at once. Does nothing once
  // terminated.
  void start();

  // Ends the repeating poll. Callers that end polling before sleep call it before `stop`, which
  // leaves the timer running.
  void invalidateTimer();
  bool hasTimer() const { return timer_.has_value(); }

  // Ends polling for the rest of the program: the repeating poll and the account's state end as
  // with `invalidateTimer` and `stop`, and every later `start` and `poll` does nothing. The quit
  // calls it, since the program keeps its loop running for a while after it and whatever is
  // still live then (a link that finishes, an activation, a remote notification) would poll again.
  void terminate();
  bool isTerminated() const { return terminated_; }

  // Drops a call that has stopped ringing, then, when the main web view shows the web application
  // of the current origin for a signed-in user, adopts that user and runs the bootstrap script
  // unless one is running already. Does nothing once terminated.
  void poll();

  // Forgets the account's state: the owner, the current call (hiding the panel) and the
  // dismissals; ends the background activity; drops the answers of running scripts.
  void stop();

  // Records `call` as dismissed until its ring ends and hides the panel, when `call` is the
  // current call; any other call is ignored. Accepting a call goes through here as well.
  void dismiss(const HalvoIncomingCall& call);

  // The caller's picture for `call` while it is the current call, fetched through the page and
  // decoded away from the main loop; none on every failure, and when anything it depends on (the
  // current call, the owner, the page and its URL, the generation) changed while it loaded.
  Task<std::optional<Picture>> avatar(HalvoIncomingCall call);

  const std::optional<HalvoIncomingCall>& current() const { return current_; }
  const std::optional<HalvoIdentity>& owner() const { return owner_; }
  int generation() const { return generation_; }
  bool isBusy() const { return busy_; }
  bool hasActivity() const { return activity_ != nullptr; }
  // Dismissal keys (HalvoIncomingCall::id) and the end of each call's ring.
  const std::map<std::string, double>& dismissed() const { return dismissed_; }

  struct Passkey {
   private:
    Passkey() = default;
    friend class HalvoIncomingCalls;
  };
  HalvoIncomingCalls(Passkey, Executor& executor, IdentityProvider identity, SessionPageProvider page, Show show,
                     Hide hide, Collaborators collaborators);
  ~HalvoIncomingCalls();
  HalvoIncomingCalls(const HalvoIncomingCalls&) = delete;
  HalvoIncomingCalls& operator=(const HalvoIncomingCalls&) = delete;

 private:
  // What an avatar load captured before its page script, to judge the answer by.
  struct AvatarLoad {
    int generation = 0;
    HalvoIdentity owner;
    std::weak_ptr<SessionPage> page;
    std::optional<Url> url;
  };

  static Task<void> runBootstrap(std::weak_ptr<HalvoIncomingCalls> weakSelf, std::weak_ptr<SessionPage> weakPage,
                                 int generation, HalvoIdentity identity);
  static Task<std::optional<Picture>> loadAvatar(std::weak_ptr<HalvoIncomingCalls> weakSelf, HalvoIncomingCall call);

  void scheduleTick();
  double now() const;
  std::optional<HalvoIdentity> signedInIdentity() const;
  void handleBootstrapResult(const std::weak_ptr<SessionPage>& weakPage, int generation,
                             const HalvoIdentity& identity, const std::optional<nlohmann::json>& result);
  std::optional<HalvoIncomingCall> parseCall(const nlohmann::json& entry) const;
  void setCurrent(std::optional<HalvoIncomingCall> next);
  std::optional<AvatarLoad> beginAvatarLoad(const HalvoIncomingCall& call) const;
  bool avatarStillWanted(const HalvoIncomingCall& call, const AvatarLoad& load) const;

  Executor& executor_;
  IdentityProvider identity_;
  SessionPageProvider page_;
  Show show_;
  Hide hide_;
  Collaborators collaborators_;

  std::optional<TimerId> timer_;
  bool terminated_ = false;
  std::unique_ptr<ProcessActivity::Token> activity_;
  int generation_ = 0;
  bool busy_ = false;
  std::optional<HalvoIdentity> owner_;
  std::map<std::string, double> dismissed_;
  std::optional<HalvoIncomingCall> current_;
};

// The caller's picture from its bytes: CallerAvatar::inspect must accept them, then `decoder`
// decodes them to at most CallerAvatar::kThumbnailSide pixels a side, turned upright. None on
// every failure.
Task<std::optional<Picture>> decodeAvatar(std::string bytes, std::shared_ptr<PictureDecoder> decoder);

}  // namespace halvo
