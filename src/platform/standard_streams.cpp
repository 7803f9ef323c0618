#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace halvo {

bool ensureStandardStreamsOpen() {
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower streams are open by now, so this takes the lowest free number: this one. Reading
    // it gives the end of input at once; what is written to it goes nowhere. It is inherited
    // like any standard stream.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return false;
    if (opened != stream) {
      const bool moved = ::dup2(opened, stream) == stream;
      ::close(opened);
      if (!moved) return false;
    }
  }
  return true;
}

}  // namespace halvo
