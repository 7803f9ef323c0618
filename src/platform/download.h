#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/url.h"

namespace halvo {

// A download the web engine runs for a page: the transfer of one answer into a file that the
// application chooses. The engine's own types never appear here; the Linux implementation lives
// in platform/linux/. Everything is called and delivered on the main loop.

// The answer being downloaded, as it arrived.
struct DownloadResponse {
  // The URL of the answer, after every redirect the engine followed; none when it does not read
  // as a URL.
  std::optional<Url> url;
  // The length the answer declares; none when it declares none (chunked, or no framing header).
  std::optional<std::uint64_t> expectedContentLength;
};

// Where the download goes, asked once per download. The engine writes nothing until it is
// answered. Only the first answer counts; a decision dropped unanswered cancels the download, so
// nothing a delegate forgets is ever written.
class DownloadDestinationDecision {
 public:
  virtual ~DownloadDestinationDecision() = default;
  // Writes the download to `path`, replacing a file there (the user chose it and confirmed), or
  // cancels the download when there is none.
  virtual void answer(std::optional<std::filesystem::path> path) = 0;
};

class Download;

// Decides for the downloads it is given and hears how they end. A download has at most one
// delegate; without one its destination is refused.
class DownloadDelegate {
 public:
  virtual ~DownloadDelegate() = default;

  // The answer arrived: choose where it goes, now or later. `suggestedFilename` is the engine's
  // suggestion from the answer's headers or URL; it may hold anything the server sent.
  virtual void decideDestination(Download& download, const DownloadResponse& response,
                                 const std::string& suggestedFilename,
                                 std::shared_ptr<DownloadDestinationDecision> decision) = 0;
  // More of the answer was written; `receivedBytes` counts everything received so far. Answers
  // that declare no length (chunked ones) can only be held to a size here.
  virtual void downloadDidReceiveData(Download& download, std::uint64_t receivedBytes) = 0;
  // Everything was written.
  virtual void downloadDidFinish(Download& download) = 0;
  // It stopped: cancelled, refused a destination, or failed on the network or the disk. A
  // partly written file has been removed by the engine.
  virtual void downloadDidFail(Download& download) = 0;
};

class Download {
 public:
  virtual ~Download() = default;
  // Held weakly: the delegate's owner keeps it alive.
  virtual void setDelegate(std::weak_ptr<DownloadDelegate> delegate) = 0;
  // Stops the download; nothing more is written. Cancelling a download that has ended does
  // nothing.
  virtual void cancel() = 0;
};

}  // namespace halvo
