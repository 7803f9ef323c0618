#pragma once

#include <string_view>
#include <utility>

namespace halvo {

// Logs, as a warning, the exception being handled at a callback boundary; `where` names the
// boundary. Call it only from a catch block.
void logEscapedException(std::string_view where) noexcept;

// Runs `work` from a callback of GLib (a source's dispatch, a GIO completion): an exception must
// not unwind through GLib's C frames beneath, so one that escapes `work` is logged and dropped,
// and the loop goes on with its next source.
template <class F>
void runAtCallbackBoundary(std::string_view where, F&& work) noexcept {
  try {
    std::forward<F>(work)();
  } catch (...) {
    logEscapedException(where);
  }
}

}  // namespace halvo
