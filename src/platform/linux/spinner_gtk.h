#pragma once

#include <gtk/gtk.h>

namespace halvo {

// A spinner that spins exactly while it is mapped: while it is on screen, and never while it sits
// on a stack page that is not shown, under a hidden panel or in a hidden window. An active spinner
// keeps its style animating, and so asks its window's frame clock for a new frame within every
// frame, even where nothing of it can be seen; left running, that wakes the main loop at the
// display's frame rate for as long as the program runs.
GtkWidget* spinnerWhileMapped();

}  // namespace halvo
