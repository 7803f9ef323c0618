#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "app/calls/halvo_incoming_call_panel.h"

namespace halvo {

// What the floating panels (the incoming-call panel, the call windows) share on GTK 3.

// Makes `window` a floating panel: a utility window kept above the others, on every workspace,
// left out of the task bar and the pager. Call it before the window is realised: the window
// manager reads the type hint only when the window is first mapped.
void makeFloatingPanel(GtkWindow* window);

// The monitors of the default display in its order, each with its work area.
std::vector<PanelScreen> desktopScreens();

// The index of the primary monitor (the first one when none is primary); none without monitors.
std::optional<std::size_t> desktopMainScreen();

// The pointer's position on the default display; none without a pointer.
std::optional<PanelPoint> desktopPointer();

// Whether one of the application's windows has the focus.
bool applicationIsActive();

}  // namespace halvo
