#pragma once

#include <filesystem>
#include <memory>

#include "platform/child_process.h"
#include "platform/linux/glib_executor.h"

namespace halvo {

// Starts programs with GSubprocess on the executor's loop: standard input and output are pipes,
// standard error is discarded, no other descriptor is inherited, and GLib reaps each child when
// it ends. Writes to a child that has gone fail quietly: making a launcher also makes this process
// ignore SIGPIPE, which would otherwise end it on the first write to a closed pipe.
class GioProcessLauncher final : public ChildProcessLauncher {
 public:
  // `executor` must outlive the launcher and every process it starts.
  explicit GioProcessLauncher(GlibExecutor& executor);

  std::shared_ptr<ChildProcess> launch(const std::filesystem::path& program) override;

 private:
  GlibExecutor& executor_;
};

}  // namespace halvo
