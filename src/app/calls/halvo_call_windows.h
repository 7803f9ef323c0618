#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/calls/halvo_incoming_call_panel.h"
#include "base/executor.h"
#include "base/published.h"
#include "platform/web_view.h"

namespace halvo {

struct PanelSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PanelSize&, const PanelSize&) = default;
};

// How high a call panel floats: above ordinary windows, or, in incoming mode, above the floating
// ones as well where the desktop tells the two apart.
enum class CallPanelLevel { floating, status };

// One call panel, made by the host: a window that floats above other windows on every workspace,
// holds the page-opened view, and is off screen until it is first ordered front. Destroying it
// releases it; close() takes it off screen.
class CallPanelWindow {
 public:
  virtual ~CallPanelWindow() = default;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setLevel(CallPanelLevel level) = 0;
  // The whole window, decorations included, in the desktop's coordinates.
  virtual PanelRect frame() const = 0;
  virtual PanelSize contentSize() const = 0;
  virtual void setContentSize(PanelSize size) = 0;
  // Puts the top-left corner of the frame at `point`.
  virtual void moveTo(PanelPoint point) = 0;
  // Shows the panel above the others without activating the application.
  virtual void orderFront() = 0;
  virtual void requestAttention() = 0;
  virtual void cancelAttention() = 0;
  // Takes the panel off screen for good; its actions are not called any more.
  virtual void close() = 0;
};

// The desktop side of the call panels.
class CallPanelHost {
 public:
  struct Actions {
    // The user closes the panel (its title bar's close button).
    std::function<void()> willClose;
  };

  virtual ~CallPanelHost() = default;
  // A panel titled HalvoCallWindows::kDefaultTitle whose content is `child` at `size`.
  virtual std::unique_ptr<CallPanelWindow> makePanel(WebView& child, PanelSize size, Actions actions) = 0;
  // The screens in the desktop's order.
  virtual std::vector<PanelScreen> screens() const = 0;
  // The index of the main (primary) screen; none without screens.
  virtual std::optional<std::size_t> mainScreen() const = 0;
  // The index of the screen that shows `view`'s window; none when it is not on one.
  virtual std::optional<std::size_t> screenOf(const WebView& view) const = 0;
  virtual std::optional<PanelPoint> pointer() const = 0;
  // Whether one of the application's windows has the focus.
  virtual bool applicationIsActive() const = 0;
};

// The window the web application opens for a call (window.open of a blank page from the main
// page, which the navigation policy hands here): a floating panel holding the page-opened view,
// the child, at most one at a time. The panel follows the child's title; a title starting with
// "Incoming call from " puts it into incoming mode, which raises it, makes it at least 320 tall and
// asks for the user's attention. It goes away when its page closes itself, when the user closes
// it, and whenever the shell tears it down. Messages the child's page posts to "halvoNative" come
// to the child's own subscription here, which acts on none of them.
//
// One exists per main web view; it lives on the main loop.
class HalvoCallWindows : public std::enable_shared_from_this<HalvoCallWindows> {
 public:
  static constexpr std::string_view kDefaultTitle = "Halvo call";
  static constexpr std::string_view kIncomingPrefix = "Incoming call from ";
  static constexpr std::size_t kTitleLimit = 120;
  // The content size, when the page asks for none, and its limits.
  static constexpr PanelSize kDefaultSize{360, 240};
  static constexpr PanelSize kMinimumSize{320, 240};
  static constexpr PanelSize kMaximumSize{640, 600};
  // Incoming mode makes the content at least this tall.
  static constexpr int kIncomingHeight = 320;
  // The panel's top-right corner sits this far inside the top-right corner of the screen's work
  // area.
  static constexpr int kScreenInset = 20;

  using OpenChild = std::function<std::shared_ptr<WebView>()>;

  // `executor` is the main loop; it must outlive this object.
  static std::shared_ptr<HalvoCallWindows> make(Executor& executor, std::shared_ptr<CallPanelHost> host);
  ~HalvoCallWindows();
  HalvoCallWindows(const HalvoCallWindows&) = delete;
  HalvoCallWindows& operator=(const HalvoCallWindows&) = delete;

  // A window request of the main web view that the navigation policy grants: makes the child
  // with `openChild` (the engine's related view), gives it `childDecider` and a panel, and returns
  // it for the engine; none while a call window exists. The panel is sized from the page's window
  // features and shown once the child is ready to show. `opener` is the main web view.
  std::shared_ptr<WebView> openPanel(const OpenChild& openChild, std::weak_ptr<WebViewPolicyDecider> childDecider,
                                     const std::shared_ptr<WebView>& opener);

  // Closes the call window, if any: its page is told with window.close(), the panel closes and
  // the slot is free for the next one.
  void tearDown();

  // Tears the call window down when it is in incoming mode, before the native incoming-call panel
  // is shown (the web model's closeIncomingDisplay); a call window in any other mode stays.
  void closeIncomingDisplay();

  // The page-opened view while a call window exists.
  std::shared_ptr<WebView> child() const { return child_; }
  bool hasPanel() const { return panel_ != nullptr; }
  bool isIncoming() const { return incoming_; }

  // The content size for the page's window features: the requested size, or the default, within
  // the limits.
  static PanelSize panelSize(const WindowFeatures& features);

  struct Passkey {
   private:
    Passkey() = default;
    friend class HalvoCallWindows;
  };
  HalvoCallWindows(Passkey, Executor& executor, std::shared_ptr<CallPanelHost> host);

 private:
  // The child's events, for the child it was made for.
  class ChildEvents final : public WebViewObserver {
   public:
    ChildEvents(std::weak_ptr<HalvoCallWindows> owner, const WebView* child) : owner_(std::move(owner)), child_(child) {}
    void readyToShow(const WindowFeatures& features) override;
    void titleDidChange(const std::optional<std::string>& title) override;
    void didClose() override;
    void webProcessDidTerminate(WebProcessTermination reason) override;

   private:
    std::weak_ptr<HalvoCallWindows> owner_;
    const WebView* child_;
  };

  void childReadyToShow(const WebView* child, const WindowFeatures& features);
  void titleDidChange(const WebView* child, const std::optional<std::string>& title);
  void childWentAway(const WebView* child);
  void setIncoming(bool flag);
  void placeAndShow();

  Executor& executor_;
  std::shared_ptr<CallPanelHost> host_;
  std::unique_ptr<CallPanelWindow> panel_;
  std::shared_ptr<WebView> child_;
  std::weak_ptr<WebView> opener_;
  std::unique_ptr<ChildEvents> childEvents_;
  Subscription titleObservation_;
  bool attentionRequested_ = false;
  bool incoming_ = false;
  // The panel has been sized and shown (the child was ready to show).
  bool shown_ = false;
  // Which panel is current, so that a late close of an earlier one changes nothing.
  std::uint64_t panelNumber_ = 0;
};

}  // namespace halvo
