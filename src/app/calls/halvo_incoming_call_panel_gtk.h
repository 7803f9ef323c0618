#pragma once

#include "app/calls/halvo_incoming_call_panel.h"

namespace halvo {

// The incoming-call panel on GTK 3: a utility window kept above the others and on every
// workspace, left out of the task bar and the pager, that takes no focus when it is shown or
// clicked and does not close from its title bar while it shows a call. The page's texts are set
// as plain text, never as markup.
//
// Its widgets carry names that say what they are: "avatar", "initials", "caller-name",
// "subtitle", "dismiss", "open-call" and "device-hint".
class GtkIncomingCallPanelHost final : public IncomingCallPanelHost {
 public:
  std::unique_ptr<IncomingCallPanelWindow> makePanel(const HalvoIncomingCallCard& card, Actions actions) override;
  std::vector<PanelScreen> screens() const override;
  std::optional<std::size_t> mainScreen() const override;
  std::optional<PanelPoint> pointer() const override;
  bool applicationIsActive() const override;
};

}  // namespace halvo
