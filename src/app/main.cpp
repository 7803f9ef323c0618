/*
 * Runs the application once the standard streams are open; otherwise returns 1.
 */
#include "app/shell/halvo_application_gtk.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  if (!halvo::ensureStandardStreamsOpen()) return 1;
  return halvo::runHalvoApplication(argc, argv);
}
