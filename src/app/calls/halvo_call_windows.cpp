#include "app/calls/halvo_call_windows.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace halvo {

namespace {

// What a torn-down call window leaves behind until the loop's next turn. Teardown often runs
// inside one of the child's own signals (its page closed itself, its process ended), which must
// not see the view or its observer go away beneath it.
struct Remains {
  std::shared_ptr<WebView> child;
  std::unique_ptr<CallPanelWindow> panel;
  std::unique_ptr<WebViewObserver> events;
};

}  // namespace

std::shared_ptr<HalvoCallWindows> HalvoCallWindows::make(Executor& executor, std::shared_ptr<CallPanelHost> host) {
  return std::make_shared<HalvoCallWindows>(Passkey{}, executor, std::move(host));
}

HalvoCallWindows::HalvoCallWindows(Passkey, Executor& executor, std::shared_ptr<CallPanelHost> host)
    : executor_(executor), host_(std::move(host)) {}

HalvoCallWindows::~HalvoCallWindows() { tearDown(); }

PanelSize HalvoCallWindows::panelSize(const WindowFeatures& features) {
  return PanelSize{std::clamp(features.width.value_or(kDefaultSize.width), kMinimumSize.width, kMaximumSize.width),
                   std::clamp(features.height.value_or(kDefaultSize.height), kMinimumSize.height,
                              kMaximumSize.height)};
}

std::shared_ptr<WebView> HalvoCallWindows::openPanel(const OpenChild& openChild,
                                                     std::weak_ptr<WebViewPolicyDecider> childDecider,
                                                     const std::shared_ptr<WebView>& opener) {
  // 1. One call window at a time.
  if (panel_ || child_ || !openChild) return nullptr;

  // 2.-4. The child and its panel. The engine completes the page's window features only when the
  // child is ready to show, so the panel starts at the default size, off screen, and is sized then.
  std::shared_ptr<WebView> child = openChild();
  if (!child) return nullptr;
  child->setPolicyDecider(std::move(childDecider));
  const std::uint64_t number = ++panelNumber_;
  std::weak_ptr<HalvoCallWindows> weakSelf = weak_from_this();
  CallPanelHost::Actions actions;
  actions.willClose = [weakSelf, number]() {
    const auto self = weakSelf.lock();
    if (self && self->panel_ && self->panelNumber_ == number) self->tearDown();
  };
  std::unique_ptr<CallPanelWindow> panel = host_->makePanel(*child, kDefaultSize, std::move(actions));
  if (!panel) return nullptr;

  // 5. Stored together.
  panel_ = std::move(panel);
  child_ = child;
  opener_ = opener;
  shown_ = false;

  // 6. The child's title, readiness and end, for this child only.
  childEvents_ = std::make_unique<ChildEvents>(weakSelf, child.get());
  titleObservation_ = child->addObserver(*childEvents_);
  return child;
}

void HalvoCallWindows::childReadyToShow(const WebView* child, const WindowFeatures& features) {
  if (child != child_.get() || !panel_ || shown_) return;
  PanelSize size = panelSize(features);
  // A title that arrived first may already have asked for incoming mode's height.
  if (incoming_) size.height = std::max(size.height, kIncomingHeight);
  panel_->setContentSize(size);
  shown_ = true;
  placeAndShow();
}

void HalvoCallWindows::placeAndShow() {
  // 7. The screen under the pointer, else the opener's, else the main one.
  const std::vector<PanelScreen> screens = host_->screens();
  std::optional<std::size_t> chosen;
  if (const auto pointer = host_->pointer()) {
    for (std::size_t i = 0; i < screens.size() && !chosen; ++i) {
      if (screens[i].frame.contains(*pointer)) chosen = i;
    }
  }
  if (!chosen) {
    if (const auto opener = opener_.lock()) chosen = host_->screenOf(*opener);
  }
  if (!chosen) chosen = host_->mainScreen();
  // Without a screen the panel stays where it was made.
  if (chosen && *chosen < screens.size()) {
    // 8. Near the top-right corner of that screen's work area.
    const PanelRect& area = screens[*chosen].workArea;
    const PanelRect frame = panel_->frame();
    panel_->moveTo(PanelPoint{area.x + area.width - frame.width - kScreenInset, area.y + kScreenInset});
  }
  panel_->orderFront();
}

void HalvoCallWindows::titleDidChange(const WebView* child, const std::optional<std::string>& title) {
  // 1. Only the current child's title counts.
  if (child != child_.get() || !panel_) return;
  // 2.-3. An empty title is no title.
  const std::string shown = truncated(title && !title->empty() ? *title : std::string(kDefaultTitle), kTitleLimit);
  panel_->setTitle(shown);
  // 4.
  setIncoming(shown.starts_with(kIncomingPrefix));
}

void HalvoCallWindows::setIncoming(bool flag) {
  // 1.
  if (flag == incoming_ || !panel_) return;
  // 2.
  incoming_ = flag;
  if (std::exchange(attentionRequested_, false)) panel_->cancelAttention();
  // 3.
  panel_->setLevel(flag ? CallPanelLevel::status : CallPanelLevel::floating);
  // 4. Leaving incoming mode keeps the size and the order.
  if (!flag) return;
  // 5. Grows downwards: the top-left corner stays.
  const PanelSize content = panel_->contentSize();
  if (content.height < kIncomingHeight) {
    const PanelRect frame = panel_->frame();
    panel_->setContentSize(PanelSize{content.width, kIncomingHeight});
    panel_->moveTo(PanelPoint{frame.x, frame.y});
  }
  // A panel not yet ready to show is shown, at this height, once it is.
  if (shown_) panel_->orderFront();
  if (!host_->applicationIsActive()) {
    panel_->requestAttention();
    attentionRequested_ = true;
  }
}

void HalvoCallWindows::childWentAway(const WebView* child) {
  if (child == child_.get()) tearDown();
}

void HalvoCallWindows::closeIncomingDisplay() {
  if (incoming_) tearDown();
}

void HalvoCallWindows::tearDown() {
  // 1. Everything is taken first, so that nothing below can reach it again.
  Remains remains{std::move(child_), std::move(panel_), std::move(childEvents_)};
  child_.reset();
  panel_.reset();
  titleObservation_.reset();
  incoming_ = false;
  shown_ = false;
  opener_.reset();
  if (std::exchange(attentionRequested_, false) && remains.panel) remains.panel->cancelAttention();
  // 2. The page learns that its window is gone.
  if (remains.child) remains.child->evaluateJavaScript("window.close()");
  // 3.
  if (remains.panel) remains.panel->close();
  if (!remains.child && !remains.panel && !remains.events) return;
  auto held = std::make_shared<Remains>(std::move(remains));
  executor_.post([held]() mutable { held.reset(); });
}

void HalvoCallWindows::ChildEvents::readyToShow(const WindowFeatures& features) {
  if (const auto owner = owner_.lock()) owner->childReadyToShow(child_, features);
}

void HalvoCallWindows::ChildEvents::titleDidChange(const std::optional<std::string>& title) {
  if (const auto owner = owner_.lock()) owner->titleDidChange(child_, title);
}

void HalvoCallWindows::ChildEvents::didClose() {
  if (const auto owner = owner_.lock()) owner->childWentAway(child_);
}

void HalvoCallWindows::ChildEvents::webProcessDidTerminate(WebProcessTermination) {
  if (const auto owner = owner_.lock()) owner->childWentAway(child_);
}

}  // namespace halvo
