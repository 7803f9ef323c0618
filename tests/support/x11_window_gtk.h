#pragma once

// Reading what the window manager made of a window, and asking it what a user would, straight on
// the X server. Include this last: Xlib defines macros (None, Status, Bool) that clash with names
// in other headers.

#include <gtk/gtk.h>

#include <optional>
#include <vector>

#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace halvo::test {

Display* xDisplay();

Atom atom(const char* name);

::Window xidOf(GtkWidget* window);

// The 32-bit items of a window property; none when the window does not have it. (Xlib hands
// them over as longs, sign-extended; they are cut back to 32 bits here.)
std::optional<std::vector<unsigned long>> property(::Window window, const char* name, Atom type);

bool hasState(::Window window, const char* state);

// Sticky as the window manager shows it: the state, or the desktop number of all desktops.
bool isOnAllDesktops(::Window window);

std::optional<::Window> activeWindow();

// Asks the window manager to close `window`, as its title bar's close button does.
void closeFromTitleBar(::Window window);

}  // namespace halvo::test
