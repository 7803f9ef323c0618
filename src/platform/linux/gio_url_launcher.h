#pragma once

#include "platform/linux/glib_executor.h"
#include "platform/url_launcher.h"

namespace halvo {

// Opens URLs with the desktop's default handler of their scheme, as GIO finds it in the user's
// and the system's MIME associations ("x-scheme-handler/https" and the like). The handler is
// started as a process of its own with the URL as one argument, never through a shell.
class GioUrlLauncher final : public UrlLauncher {
 public:
  // The launch completes on `executor`'s loop.
  explicit GioUrlLauncher(GlibExecutor& executor) : executor_(executor) {}

  void open(const Url& url) override;

 private:
  GlibExecutor& executor_;
};

}  // namespace halvo
