#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "platform/download.h"
#include "platform/save_panel.h"
#include "shared/halvo_identity.h"

namespace halvo {

// Saves what the web application offers for download from the main web view. A download is
// accepted only while a user is signed in and is bound to that user and to a generation; the user
// chooses where it goes in a save panel; answers declaring more than 50 MiB, and answers that
// came from outside the web application after redirects, get no destination; an answer that
// turns out larger than 50 MiB while it arrives is cancelled, which removes its partial file;
// cancelAll() (on every sign-out and change of user) drops every transfer, its panel included.
//
// One instance belongs to the main web view and lives as long as it. Downloads of any other view
// never reach it. Lives on the main loop.
class HalvoDownloads final : public DownloadDelegate, public std::enable_shared_from_this<HalvoDownloads> {
 public:
  // The largest answer that is saved, as declared and as received.
  static constexpr std::uint64_t kSizeLimit = 52'428'800;
  // Proposed file names are cut to this many user-perceived characters.
  static constexpr std::size_t kSuggestedNameLimit = 180;

  // The signed-in identity, read afresh at every use; none while signed out.
  using IdentityProvider = std::function<std::optional<HalvoIdentity>()>;

  static std::shared_ptr<HalvoDownloads> make(IdentityProvider identity, std::shared_ptr<SavePanelPresenter> panels);

  // Adopts a download of the main web view. Without a signed-in identity it is cancelled at once
  // and neither recorded nor given a delegate.
  void begin(std::shared_ptr<Download> download);

  // The download has a transfer, of the current generation, and the signed-in identity is the
  // one it began under.
  bool isCurrent(const Download& download) const;

  // Drops every transfer: the generation moves on, every open save panel is cancelled and every
  // download is cancelled. Late callbacks of those downloads find no current transfer.
  void cancelAll();

  // Whether a navigation to `url` may become a download: the URL belongs to the web application,
  // or its scheme is exactly "blob" and what follows the first five characters is a URL that
  // belongs to it.
  static bool isDownloadable(const Url& url);

  // The name a save panel proposes for `suggestedFilename`: its last path component (any folders
  // are dropped), cut to kSuggestedNameLimit user-perceived characters.
  static std::string proposedName(std::string_view suggestedFilename);

  std::size_t activeCount() const { return active_.size(); }
  int generation() const { return generation_; }

  // DownloadDelegate.
  void decideDestination(Download& download, const DownloadResponse& response, const std::string& suggestedFilename,
                         std::shared_ptr<DownloadDestinationDecision> decision) override;
  void downloadDidReceiveData(Download& download, std::uint64_t receivedBytes) override;
  void downloadDidFinish(Download& download) override;
  void downloadDidFail(Download& download) override;

  struct Passkey {
   private:
    Passkey() = default;
    friend class HalvoDownloads;
  };
  HalvoDownloads(Passkey, IdentityProvider identity, std::shared_ptr<SavePanelPresenter> panels);

 private:
  struct Transfer {
    std::shared_ptr<Download> task;
    HalvoIdentity identity;
    int generation = 0;
    std::shared_ptr<SavePanel> picker;
  };

  static void panelEnded(std::weak_ptr<HalvoDownloads> weakSelf, const std::shared_ptr<Download>& download,
                         const std::shared_ptr<DownloadDestinationDecision>& decision,
                         std::optional<std::filesystem::path> chosen);

  IdentityProvider identity_;
  std::shared_ptr<SavePanelPresenter> panels_;
  // Keyed by the download object's identity.
  std::map<const Download*, Transfer> active_;
  int generation_ = 0;
};

}  // namespace halvo
