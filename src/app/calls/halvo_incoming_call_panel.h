#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/calls/halvo_incoming_call.h"
#include "base/executor.h"
#include "base/spawn.h"
#include "base/task.h"
#include "platform/picture_decoder.h"

namespace halvo {

// Screen geometry in the desktop's coordinates: origin at the top left, y growing downwards.
struct PanelPoint {
  int x = 0;
  int y = 0;
  friend bool operator==(const PanelPoint&, const PanelPoint&) = default;
};

struct PanelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  // The left and top edges belong to the rectangle, the right and bottom ones do not.
  bool contains(PanelPoint point) const {
    return point.x >= x && point.x - x < width && point.y >= y && point.y - y < height;
  }
};

struct PanelScreen {
  PanelRect frame;
  // The frame less the desktop's own panels and docks.
  PanelRect workArea;
};

// What the incoming-call card shows, from top to bottom: the caller's picture or initials, the
// caller's name and the subtitle, the two buttons, and the device hint. Every text is shown as
// plain text.
struct HalvoIncomingCallCard {
  static constexpr std::string_view kSubtitle = "Incoming Halvo call";
  static constexpr std::string_view kDismissTitle = "Dismiss";
  static constexpr std::string_view kOpenTitle = "Open call";
  static constexpr std::string_view kDeviceHint = "Choose your microphone and camera before joining.";

  std::string callerName;
  std::string initials;

  static HalvoIncomingCallCard of(const HalvoIncomingCall& call);

  // The first character of each of the first two words of `name` (split at white space), joined
  // and upper-cased: "Ada Byron King" gives "AB", one word gives one letter, white space alone
  // gives nothing.
  static std::string initialsOf(std::string_view name);
};

// One panel on screen, made by the host. Destroying it closes it.
class IncomingCallPanelWindow {
 public:
  virtual ~IncomingCallPanelWindow() = default;
  // Puts the top-left corner of the panel's frame at `point`.
  virtual void moveTo(PanelPoint point) = 0;
  // Shows the panel above other windows without taking the focus from anyone.
  virtual void orderFront() = 0;
  virtual void requestAttention() = 0;
  virtual void cancelAttention() = 0;
  // Replaces the initials with the caller's picture.
  virtual void showPicture(const Picture& picture) = 0;
};

// The desktop side of the panel: makes panels and answers what placing them needs.
class IncomingCallPanelHost {
 public:
  // What the panel's controls ask for. Each may close the panel that calls it.
  struct Actions {
    std::function<void()> open;
    std::function<void()> dismiss;
    // Asked when the user closes the panel from its title bar; false keeps it open.
    std::function<bool()> shouldClose;
  };

  virtual ~IncomingCallPanelHost() = default;
  // A new panel for `card`, not yet on screen.
  virtual std::unique_ptr<IncomingCallPanelWindow> makePanel(const HalvoIncomingCallCard& card, Actions actions) = 0;
  // The screens in the desktop's order.
  virtual std::vector<PanelScreen> screens() const = 0;
  // The index of the main (primary) screen; none without screens.
  virtual std::optional<std::size_t> mainScreen() const = 0;
  virtual std::optional<PanelPoint> pointer() const = 0;
  // Whether one of the application's windows has the focus.
  virtual bool applicationIsActive() const = 0;
};

// Shows the poller's current call in a small floating panel above other windows, on every
// workspace, without taking the focus. It keeps no call state beyond the call it shows: calls
// come in through `show` and `hide`, and the user's decisions go out through `onOpen` and
// `onDismiss`. Lives on the main loop for the life of the program.
class HalvoIncomingCallPanel : public std::enable_shared_from_this<HalvoIncomingCallPanel> {
 public:
  using CallAction = std::function<void(const HalvoIncomingCall&)>;
  using AvatarLoader = std::function<Task<std::optional<Picture>>(HalvoIncomingCall)>;

  static constexpr std::string_view kTitle = "Incoming Vantrel Halvo call";
  // The content area, in pixels.
  static constexpr int kWidth = 350;
  static constexpr int kHeight = 285;
  // The panel's top-left corner lies this far left of the right edge and below the top edge of
  // the work area of the screen under the pointer.
  static constexpr int kRightOffset = 370;
  static constexpr int kTopOffset = 20;

  // `executor` is the main loop; it must outlive the panel.
  static std::shared_ptr<HalvoIncomingCallPanel> make(Executor& executor, std::shared_ptr<IncomingCallPanelHost> host);

  CallAction onOpen;
  CallAction onDismiss;
  AvatarLoader loadAvatar;

  // Shows `call` in a new panel, closing the one shown before; a call that no longer rings is
  // ignored.
  void show(const HalvoIncomingCall& call);
  void hide();

  const std::optional<HalvoIncomingCall>& call() const { return call_; }
  bool isShown() const { return panel_ != nullptr; }
  bool hasAttentionRequest() const { return attention_; }

  // Where the panel's top-left corner goes: on the first screen whose frame holds the pointer,
  // else on the main screen; none without screens.
  static std::optional<PanelPoint> placement(const std::vector<PanelScreen>& screens,
                                             std::optional<std::size_t> mainScreen,
                                             std::optional<PanelPoint> pointer);

  struct Passkey {
   private:
    Passkey() = default;
    friend class HalvoIncomingCallPanel;
  };
  HalvoIncomingCallPanel(Passkey, Executor& executor, std::shared_ptr<IncomingCallPanelHost> host);
  ~HalvoIncomingCallPanel();
  HalvoIncomingCallPanel(const HalvoIncomingCallPanel&) = delete;
  HalvoIncomingCallPanel& operator=(const HalvoIncomingCallPanel&) = delete;

 private:
  static Task<void> loadPicture(std::weak_ptr<HalvoIncomingCallPanel> weakSelf, std::uint64_t panelNumber,
                                AvatarLoader loader, HalvoIncomingCall call);

  // The title bar's close button of panel `panelNumber`: a panel that is not the one shown, or
  // shows no call, may close; otherwise the call is dismissed and the panel stays until the
  // dismissal hides it.
  bool windowShouldClose(std::uint64_t panelNumber);

  Executor& executor_;
  std::shared_ptr<IncomingCallPanelHost> host_;
  std::unique_ptr<IncomingCallPanelWindow> panel_;
  std::uint64_t panelNumber_ = 0;
  std::optional<HalvoIncomingCall> call_;
  bool attention_ = false;
  TaskHandle pictureLoad_;
};

}  // namespace halvo
