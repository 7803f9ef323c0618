#include "app/web/halvo_downloads.h"

#include <utility>

#include "base/text.h"
#include "shared/halvo_origins.h"

namespace halvo {

std::shared_ptr<HalvoDownloads> HalvoDownloads::make(IdentityProvider identity,
                                                     std::shared_ptr<SavePanelPresenter> panels) {
  return std::make_shared<HalvoDownloads>(Passkey{}, std::move(identity), std::move(panels));
}

HalvoDownloads::HalvoDownloads(Passkey, IdentityProvider identity, std::shared_ptr<SavePanelPresenter> panels)
    : identity_(std::move(identity)), panels_(std::move(panels)) {}

void HalvoDownloads::begin(std::shared_ptr<Download> download) {
  if (!download) return;
  // 1. Nobody signed in: nothing may be saved for anyone.
  const std::optional<HalvoIdentity> identity = identity_ ? identity_() : std::nullopt;
  if (!identity) {
    download->cancel();
    return;
  }
  // 2. Bound to who is signed in now and to this generation; a second begin() of the same
  // download starts it afresh.
  const Download* key = download.get();
  active_.insert_or_assign(key, Transfer{download, *identity, generation_, nullptr});
  // 3. Its destination and its end come here from now on.
  download->setDelegate(weak_from_this());
}

bool HalvoDownloads::isCurrent(const Download& download) const {
  const auto found = active_.find(&download);
  if (found == active_.end() || found->second.generation != generation_) return false;
  const std::optional<HalvoIdentity> identity = identity_ ? identity_() : std::nullopt;
  return identity.has_value() && *identity == found->second.identity;
}

void HalvoDownloads::cancelAll() {
  ++generation_;
  auto dropped = std::exchange(active_, {});
  for (auto& [key, transfer] : dropped) {
    // The panel's completion runs now and finds no current transfer: it passes no destination.
    if (transfer.picker) transfer.picker->cancel();
    transfer.task->cancel();
  }
}

bool HalvoDownloads::isDownloadable(const Url& url) {
  if (HalvoOrigins::isTrusted(url)) return true;
  // A blob URL names the origin that made it after its scheme: "blob:https://host/uuid".
  constexpr std::string_view kBlobPrefix = "blob:";
  if (url.scheme() != "blob") return false;
  const auto inner = Url::parse(std::string_view(url.absoluteString()).substr(kBlobPrefix.size()));
  return inner.has_value() && HalvoOrigins::isTrusted(*inner);
}

std::string HalvoDownloads::proposedName(std::string_view suggestedFilename) {
  // Folders in a suggested name are the server's, never the user's: only the last component is
  // proposed, and the user chooses the folder.
  std::string_view name = suggestedFilename;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return truncated(name, kSuggestedNameLimit);
}

void HalvoDownloads::decideDestination(Download& download, const DownloadResponse& response,
                                       const std::string& suggestedFilename,
                                       std::shared_ptr<DownloadDestinationDecision> decision) {
  // The engine follows a download's redirects by itself: an answer that ended up outside the web
  // application is refused here, before anything is written.
  const bool fromWebApplication = response.url.has_value() && isDownloadable(*response.url);
  const bool withinLimit = !response.expectedContentLength || *response.expectedContentLength <= kSizeLimit;
  const auto found = active_.find(&download);
  if (!isCurrent(download) || !withinLimit || !fromWebApplication || !panels_ || found == active_.end()) {
    decision->answer(std::nullopt);
    return;
  }

  // The completion holds this object weakly and keeps the download: a panel may outlive both a
  // sign-out and this object.
  std::weak_ptr<HalvoDownloads> weakSelf = weak_from_this();
  std::shared_ptr<Download> task = found->second.task;
  auto picker = panels_->present(proposedName(suggestedFilename),
                                 [weakSelf, task, decision](std::optional<std::filesystem::path> chosen) {
                                   panelEnded(weakSelf, task, decision, std::move(chosen));
                                 });
  // The panel stays recorded until the download finishes or fails.
  if (const auto still = active_.find(&download); still != active_.end()) still->second.picker = std::move(picker);
}

void HalvoDownloads::panelEnded(std::weak_ptr<HalvoDownloads> weakSelf, const std::shared_ptr<Download>& download,
                                const std::shared_ptr<DownloadDestinationDecision>& decision,
                                std::optional<std::filesystem::path> chosen) {
  const auto self = weakSelf.lock();
  if (self && chosen && self->isCurrent(*download)) {
    decision->answer(std::move(chosen));
    return;
  }
  decision->answer(std::nullopt);
}

void HalvoDownloads::downloadDidReceiveData(Download& download, std::uint64_t receivedBytes) {
  // A declared length is checked before anything is written; an answer without one (chunked) is
  // held to the same limit as it arrives, so no answer fills the disk past it.
  if (receivedBytes <= kSizeLimit) return;
  // A download no longer here was cancelled when it was dropped.
  const auto found = active_.find(&download);
  if (found == active_.end()) return;
  // Kept until the end of this call: forgetting the transfer may drop the last owner.
  const Transfer transfer = std::move(found->second);
  active_.erase(found);
  if (transfer.picker) transfer.picker->cancel();
  transfer.task->cancel();
}

void HalvoDownloads::downloadDidFinish(Download& download) { active_.erase(&download); }

void HalvoDownloads::downloadDidFail(Download& download) { active_.erase(&download); }

}  // namespace halvo
