#include "platform/linux/callback_boundary.h"

#include <cxxabi.h>
#include <glib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

namespace halvo {

// Only the exception's type is logged: its text may carry what a request or an answer held, and
// the log never does.
void logEscapedException(std::string_view where) noexcept {
  try {
    std::string type = "an unknown exception";
    if (const std::type_info* info = abi::__cxa_current_exception_type()) {
      int status = 0;
      const std::unique_ptr<char, decltype(&std::free)> readable(
          abi::__cxa_demangle(info->name(), nullptr, nullptr, &status), &std::free);
      type = status == 0 && readable ? readable.get() : info->name();
    }
    const std::string place(where);
    g_log_structured(HALVO_REVERSE_DOMAIN, G_LOG_LEVEL_WARNING, "MESSAGE", "%s threw %s; it was dropped",
                     place.c_str(), type.c_str());
  } catch (...) {
    // Without memory nothing can be logged; the exception is dropped all the same.
  }
}

}  // namespace halvo
