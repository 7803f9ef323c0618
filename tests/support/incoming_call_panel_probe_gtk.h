#pragma once

// GUI-test helpers that read the incoming-call panel as GTK shows it: the panel's window among
// the program's windows, its widgets by name (halvo_incoming_call_panel_gtk.h lists them), their
// texts and the colours they draw.

#include <gtk/gtk.h>

#include <string>

namespace halvo::test {

// The panel's window, found by its title; null while no panel is shown.
GtkWidget* panelWindow();

// The widget named `name` in the tree under `root` (root included); null when there is none.
GtkWidget* findNamed(GtkWidget* root, const char* name);

std::string labelText(GtkWidget* label);

// The colour of one pixel of `widget` drawn alone onto a transparent surface, each channel from 0
// to 1 and not premultiplied.
struct Colour {
  double red;
  double green;
  double blue;
  double alpha;
};

Colour drawnPixel(GtkWidget* widget, int x, int y);

}  // namespace halvo::test
