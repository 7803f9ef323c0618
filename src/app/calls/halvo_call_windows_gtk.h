#pragma once

#include "app/calls/halvo_call_windows.h"

namespace halvo {

// The call panels on GTK 3: floating utility windows (kept above the others, on every workspace,
// left out of the task bar and the pager) that do not take the focus when they appear but can be
// typed into, resizable down to the smallest call window. The child is the page-opened WebKit view
// made by the main web view's adapter.
//
// X11 window managers keep one layer above ordinary windows, so both levels of a call panel are
// that layer; incoming mode raises the panel within it.
class GtkCallPanelHost final : public CallPanelHost {
 public:
  std::unique_ptr<CallPanelWindow> makePanel(WebView& child, PanelSize size, Actions actions) override;
  std::vector<PanelScreen> screens() const override;
  std::optional<std::size_t> mainScreen() const override;
  std::optional<std::size_t> screenOf(const WebView& view) const override;
  std::optional<PanelPoint> pointer() const override;
  bool applicationIsActive() const override;
};

}  // namespace halvo
