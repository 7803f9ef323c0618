#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/task.h"
#include "base/uuid.h"
#include "platform/environment.h"
#include "platform/image_decoder.h"
#include "shared/halvo_identity.h"
#include "shared/native_open_target.h"
#include "shared/notification_attachment.h"

namespace halvo {

// Makes (on first use) and names the private folder that preview images are written to, or
// gives none when it cannot be had.
using PreviewImageFolder = std::function<std::optional<std::filesystem::path>()>;

// A server-rendered preview of one message: what a notification shows in place of the bare
// alert, and the account and thing it belongs to, so that it can be checked before anyone sees it.
struct NotificationPreview {
  // An image that came with the preview, as the server sent it. Nothing in it is trusted until
  // thumbnail() has checked and re-encoded it.
  struct Image {
    // Each bound keeps one notification's cost small whatever the server sends: the bytes read
    // before decoding, the thumbnail's longest side, and the bytes written per notification.
    static constexpr std::size_t kMaxInputBytes = 2'097'152;
    static constexpr int kThumbnailMaxPixelSize = 512;
    static constexpr int kJpegQuality = 80;
    static constexpr std::size_t kMaxThumbnailBytes = 524'288;

    // Thumbnails older than this are removed by later attachments. A notification that is still
    // on screen after a day has long been read or replaced.
    static constexpr double kPruneAgeMilliseconds = 86'400'000;
    // Each attachment looks at no more than this many folder entries, so that a folder left
    // full by earlier failures cannot make one notification slow; later calls go on with the rest.
    static constexpr std::size_t kPruneEntriesPerCall = 256;

    static constexpr const char* kFolderName = "HalvoNotificationPreviews";

    // The declared media type, compared as exact text.
    std::string mimeType;
    std::string data;

    friend bool operator==(const Image&, const Image&) = default;

    // {"mimeType": text, "data": standard base64 with padding}. Throws DecodingError for a
    // missing or mistyped key or data that is not such base64.
    static Image fromJson(const nlohmann::json& json);

    // The format in which the bytes may be handed to a decoder, or none, before the decoder sees
    // anything: for more than 2 MiB of data, a declared type other than "image/jpeg",
    // "image/png", "image/gif", "image/webp", "image/heic" or "image/heif", bytes that are not
    // one of those formats by their own header (whatever was declared; the two need not agree),
    // or a header size outside ImagePixelLimits.
    std::optional<ImageFormat> decodableFormat() const;

    // The JPEG thumbnail, at most 512 pixels on its longest side and 512 KiB, upright, made by
    // `decoder` off the loop. None without decoding when decodableFormat() gives none; none as
    // well when decoding fails or the JPEG comes out larger than 512 KiB. Cancelling the awaiting
    // task ends it with `Cancelled`.
    static Task<std::optional<std::string>> thumbnail(Image image, std::shared_ptr<ImageDecoder> decoder);

    // Writes the thumbnail as "<UUID>.jpg" into the folder that `folder` makes and wraps it as
    // the "halvo-image" attachment. Before writing it removes ".jpg" files made more than a day
    // before `clock`'s now among the folder's first 256 entries. None, with no file or folder
    // touched, when there is no thumbnail. Throws std::system_error when the folder cannot be
    // had, the file cannot be written, or the written file cannot be read back at the path the
    // attachment names; no partly written or unreadable file is ever left under the final name.
    // `clock` is the clock of the executor the task runs on, which outlives the task.
    static Task<std::optional<NotificationAttachment>> attachment(Image image, std::shared_ptr<ImageDecoder> decoder,
                                                                  PreviewImageFolder folder, const Clock& clock);

    // The file part of attachment(): writes `jpeg` as above, synchronously.
    static NotificationAttachment writeAttachment(std::string_view jpeg, const PreviewImageFolder& folder,
                                                  const Clock& clock);

    // The program's own folder for preview images: "HalvoNotificationPreviews" inside its
    // temporary directory, created private (0700) on first use, refused when a link or another
    // user's folder stands in its place.
    static std::optional<std::filesystem::path> programFolder(const Environment& environment,
                                                              std::string_view bundleId);
  };

  HalvoIdentity account;
  Uuid deliveryId;
  NativeOpenTarget target;
  std::string title;
  std::string body;
  std::optional<Image> image;

  friend bool operator==(const NotificationPreview&, const NotificationPreview&) = default;

  // The answer body: "account", "deliveryId" (UUID text in either case), "target", "title" and
  // "body" required; "image" absent or null for none. Unknown keys are ignored. Throws
  // DecodingError for a missing required key or a value of the wrong JSON type.
  static NotificationPreview fromJson(const nlohmann::json& json);

  // The title to show. For a message ("message" kind), a trailing " · Halvo" or " • Halvo" that
  // the server appends is dropped, unless nothing but white space would be left; any other
  // title, or any other kind, is shown as it is.
  static std::string displayTitle(std::string_view title, std::optional<std::string_view> kind);
};

}  // namespace halvo
