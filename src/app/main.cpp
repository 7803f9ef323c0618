#include <cstdio>

#include "platform/standard_streams.h"

// The application's window, web view and native components are not built yet; until they land
// the program says so and exits, so that the bundle layout and the run command can be exercised.
int main() {
  if (!halvo::ensureStandardStreamsOpen()) return 1;
  std::fputs("Vantrel Halvo: the main window and the native components are not built yet.\n", stderr);
  return 0;
}
