#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/task.h"

namespace halvo {

// A program this process started, spoken to through its standard input and output.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  // Queues bytes for the child's standard input, written in order without blocking. Bytes given
  // after closeInput, or that the child no longer reads, are dropped.
  virtual void write(std::string bytes) = 0;

  // Ends the child's standard input once the queued bytes are written.
  virtual void closeInput() = 0;

  // The next bytes of the child's standard output as they arrive, or none once it has ended (the
  // child exited, closed it or was killed). Only one read is awaited at a time.
  virtual Task<std::optional<std::string>> read() = 0;

  // Ends the child at once; a pending read then answers none.
  virtual void kill() = 0;
};

class ChildProcessLauncher {
 public:
  virtual ~ChildProcessLauncher() = default;

  // Starts `program` without arguments, with this process's environment and with its standard
  // error discarded. Throws PlatformError when it cannot be started.
  virtual std::shared_ptr<ChildProcess> launch(const std::filesystem::path& program) = 0;
};

}  // namespace halvo
