/*
 * Turns a call into the text of its card, places and shows at most one incoming-call panel, and
 * sends its buttons to onOpen and onDismiss. Each show first hides the previous panel and bumps
 * panelNumber_. This lets the closures and the picture load of an earlier panel tell that they are
 * stale. The avatar is loaded as a task spawned on the executor. hide cancels attention and that
 * task before dropping the window.
 */
#include "app/calls/halvo_incoming_call_panel.h"

#include <utility>

#include "base/sleep.h"
#include "base/text.h"

namespace halvo {

HalvoIncomingCallCard HalvoIncomingCallCard::of(const HalvoIncomingCall& call) {
  // A valid call's name is short already; this also makes sure the toolkit gets UTF-8.
  std::string name = truncated(call.callerName, HalvoIncomingCall::kMaxCallerNameLength);
  std::string initials = initialsOf(name);
  return HalvoIncomingCallCard{std::move(name), std::move(initials)};
}

std::string HalvoIncomingCallCard::initialsOf(std::string_view name) {
  const std::vector<std::string> words = splitAtWhitespace(name);
  std::string initials;
  for (std::size_t i = 0; i < words.size() && i < 2; ++i) initials += truncated(words[i], 1);
  return uppercased(initials);
}

std::shared_ptr<HalvoIncomingCallPanel> HalvoIncomingCallPanel::make(Executor& executor,
                                                                     std::shared_ptr<IncomingCallPanelHost> host) {
  return std::make_shared<HalvoIncomingCallPanel>(Passkey(), executor, std::move(host));
}

HalvoIncomingCallPanel::HalvoIncomingCallPanel(Passkey, Executor& executor, std::shared_ptr<IncomingCallPanelHost> host)
    : executor_(executor), host_(std::move(host)) {}

HalvoIncomingCallPanel::~HalvoIncomingCallPanel() { pictureLoad_.cancel(); }

std::optional<PanelPoint> HalvoIncomingCallPanel::placement(const std::vector<PanelScreen>& screens,
                                                            std::optional<std::size_t> mainScreen,
                                                            std::optional<PanelPoint> pointer) {
  const PanelScreen* screen = nullptr;
  if (pointer) {
    for (const auto& candidate : screens) {
      if (candidate.frame.contains(*pointer)) {
        screen = &candidate;
        break;
      }
    }
  }
  // The screen under the pointer wins. A main-screen index past the end counts as none.
  if (!screen && mainScreen && *mainScreen < screens.size()) screen = &screens[*mainScreen];
  if (!screen) return std::nullopt;
  const PanelRect& area = screen->workArea;
  // For example, a work area at x 0, y 25 and 1920 wide puts the corner at (1550, 45).
  return PanelPoint{area.x + area.width - kRightOffset, area.y + kTopOffset};
}

void HalvoIncomingCallPanel::show(const HalvoIncomingCall& call) {
  // A call that is invalid or has stopped ringing is dropped before anything else. The panel
  // already shown stays up.
  if (!call.isValid(executor_.clock().nowMilliseconds())) return;
  hide();
  // hide has already run, so without a host nothing is shown afterwards.
  if (!host_) return;

  // The number is taken before the closures capture it. A later show bumps it again, which turns
  // these closures stale.
  const std::uint64_t number = ++panelNumber_;
  const std::weak_ptr<HalvoIncomingCallPanel> weak = weak_from_this();
  // Each action copies the closure it calls: the closure may close this very panel.
  IncomingCallPanelHost::Actions actions;
  actions.open = [weak, call]() {
    const auto self = weak.lock();
    if (!self || !self->onOpen) return;
    const CallAction open = self->onOpen;
    open(call);
  };
  actions.dismiss = [weak, call]() {
    const auto self = weak.lock();
    if (!self || !self->onDismiss) return;
    const CallAction dismiss = self->onDismiss;
    dismiss(call);
  };
  actions.shouldClose = [weak, number]() {
    const auto self = weak.lock();
    // A panel whose owner is gone may always close.
    return !self || self->windowShouldClose(number);
  };

  panel_ = host_->makePanel(HalvoIncomingCallCard::of(call), std::move(actions));
  if (!panel_) return;
  // call_ is set only once a window exists. If makePanel fails, the earlier hide leaves both call_
  // and panel_ empty.
  call_ = call;
  if (const auto point = placement(host_->screens(), host_->mainScreen(), host_->pointer())) panel_->moveTo(*point);
  panel_->orderFront();
  if (!host_->applicationIsActive()) {
    panel_->requestAttention();
    // The flag is recorded so that hide cancels exactly the attention it asked for.
    attention_ = true;
  }
  if (loadAvatar) pictureLoad_ = spawn(executor_, loadPicture(weak, number, loadAvatar, call));
}

void HalvoIncomingCallPanel::hide() {
  // Moving the window out first leaves panel_ empty while the old window cancels its attention and
  // is destroyed.
  std::unique_ptr<IncomingCallPanelWindow> panel = std::move(panel_);
  call_.reset();
  if (attention_) {
    if (panel) panel->cancelAttention();
    attention_ = false;
  }
  pictureLoad_.cancel();
  pictureLoad_ = TaskHandle();
  panel.reset();
}

bool HalvoIncomingCallPanel::windowShouldClose(std::uint64_t panelNumber) {
  // A close from an earlier panel, or from a panel showing no call, is let through.
  if (!panel_ || panelNumber != panelNumber_) return true;
  if (!call_) return true;
  if (onDismiss) {
    // Copies are taken because the dismissal may hide the panel and reset both onDismiss's owner
    // state and call_.
    const CallAction dismiss = onDismiss;
    const HalvoIncomingCall call = *call_;
    dismiss(call);
  }
  // The panel stays open until the dismissal itself hides it.
  return false;
}

Task<void> HalvoIncomingCallPanel::loadPicture(std::weak_ptr<HalvoIncomingCallPanel> weakSelf,
                                               std::uint64_t panelNumber, AvatarLoader loader,
                                               HalvoIncomingCall call) {
  auto loading = loader(std::move(call));
  const std::optional<Picture> picture = co_await std::move(loading);
  auto asking = isCancelled();
  const bool cancelled = co_await std::move(asking);
  // Cancellation is asked after the load resumes. A cancelled load or a missing picture changes
  // nothing.
  if (cancelled || !picture) co_return;
  const auto self = weakSelf.lock();
  // A picture for an earlier call never lands on a later panel, since the panel number must still
  // match.
  if (!self || !self->panel_ || self->panelNumber_ != panelNumber) co_return;
  self->panel_->showPicture(*picture);
}

}  // namespace halvo
