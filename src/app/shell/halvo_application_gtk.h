#pragma once

namespace halvo {

// Runs the application: a GtkApplication with the bundle's identifier that hands a second
// launch's arguments (the deep links among them) to the running instance and exits with 0. The
// first instance builds the whole object graph in its start-up handler, shows the main window with
// the web application, and keeps running without a window until the user quits (Ctrl+Q, the
// application menu, SIGTERM or SIGINT). Returns the exit status.
int runHalvoApplication(int argc, char** argv);

}  // namespace halvo
