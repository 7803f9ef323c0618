#include "shared/notification_preview.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include "base/base64.h"
#include "base/decoding_error.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/folders.h"
#include "shared/image_sniffer.h"

namespace halvo {
namespace {

// ---- Files -----------------------------------------------------------------------------------

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct DirectoryCloser {
  void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

[[noreturn]] void throwErrno(int error, const char* what) {
  throw std::system_error(error != 0 ? error : EIO, std::generic_category(), what);
}

// When the entry was made, in whole milliseconds since 1970: its birth time where the file
// system records one, else its last modification, which for files we write once and never
// change is the same moment.
std::optional<double> creationMilliseconds(int directory, const char* name) {
  struct statx status {};
  if (::statx(directory, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &status) != 0) {
    return std::nullopt;
  }
  const statx_timestamp* time = nullptr;
  if ((status.stx_mask & STATX_BTIME) != 0) {
    time = &status.stx_btime;
  } else if ((status.stx_mask & STATX_MTIME) != 0) {
    time = &status.stx_mtime;
  } else {
    return std::nullopt;
  }
  const std::int64_t milliseconds =
      static_cast<std::int64_t>(time->tv_sec) * 1000 + static_cast<std::int64_t>(time->tv_nsec / 1'000'000);
  return static_cast<double>(milliseconds);
}

// Removes day-old thumbnails. Every failure here is ignored: a folder that cannot be listed or an
// entry that cannot be removed must not cost the notification its image.
void pruneOldThumbnails(int directory, const Clock& clock) {
  const int listing = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return;
  const std::unique_ptr<DIR, DirectoryCloser> entries(::fdopendir(listing));
  if (!entries) {
    ::close(listing);
    return;
  }
  std::size_t looked = 0;
  while (looked < NotificationPreview::Image::kPruneEntriesPerCall) {
    const dirent* entry = ::readdir(entries.get());
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    ++looked;
    if (std::filesystem::path(name).extension() != ".jpg") continue;
    const auto created = creationMilliseconds(directory, entry->d_name);
    if (!created) continue;
    // Exactly one day old stays.
    if (clock.nowMilliseconds() - *created > NotificationPreview::Image::kPruneAgeMilliseconds) {
      ::unlinkat(directory, entry->d_name, 0);
    }
  }
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "could not write the preview image");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Writes `bytes` as a new file `name` in `directory`, whole or not at all: the bytes go to a
// hidden name first and reach the final name only once they are on disk, so the notification
// server never reads a partial image. The hidden name also ends in ".jpg", so that a file left
// behind by a crash is pruned like any other.
void writeNewFile(int directory, const std::string& name, std::string_view bytes) {
  const std::string temporary = ".tmp-" + Uuid::random().upperString() + ".jpg";
  FileDescriptor file(::openat(directory, temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) throwErrno(errno, "could not create the preview image");
  try {
    writeAll(file.get(), bytes);
    if (::fsync(file.get()) != 0) throwErrno(errno, "could not write the preview image");
    if (::close(file.release()) != 0) throwErrno(errno, "could not write the preview image");
    if (::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) {
      throwErrno(errno, "could not write the preview image");
    }
  } catch (...) {
    ::unlinkat(directory, temporary.c_str(), 0);
    throw;
  }
}

// Zero when `path` opens, without following a link, as the very regular file of `size` bytes
// that was written as `name` in `directory`; else the error that tells why not.
int readableAt(int directory, const std::string& name, const std::filesystem::path& path, std::size_t size) {
  const auto failure = []() { return errno != 0 ? errno : EIO; };
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return failure();
  struct stat opened {};
  struct stat written {};
  if (::fstat(file.get(), &opened) != 0) return failure();
  if (::fstatat(directory, name.c_str(), &written, AT_SYMLINK_NOFOLLOW) != 0) return failure();
  if (!S_ISREG(opened.st_mode)) return EINVAL;
  if (opened.st_dev != written.st_dev || opened.st_ino != written.st_ino) return ENOENT;
  if (opened.st_size != static_cast<off_t>(size)) return EIO;
  return 0;
}

bool isAcceptedMediaType(std::string_view type) {
  static constexpr std::array<std::string_view, 6> kAccepted = {
      "image/jpeg", "image/png", "image/gif", "image/webp", "image/heic", "image/heif"};
  for (const auto accepted : kAccepted) {
    if (type == accepted) return true;
  }
  return false;
}

}  // namespace

NotificationPreview::Image NotificationPreview::Image::fromJson(const nlohmann::json& json) {
  Image image;
  image.mimeType = requireString(json, "mimeType");
  auto data = decodeStrictBase64(requireString(json, "data"));
  if (!data) throw DecodingError("image data is not standard base64");
  image.data = std::move(*data);
  return image;
}

std::optional<ImageFormat> NotificationPreview::Image::decodableFormat() const {
  if (data.size() > kMaxInputBytes) return std::nullopt;
  if (!isAcceptedMediaType(mimeType)) return std::nullopt;
  const auto format = recognizeImageFormat(data);
  if (!format) return std::nullopt;
  const auto size = readImagePixelSize(data, *format);
  if (!size || !ImagePixelLimits::accepts(size->width, size->height)) return std::nullopt;
  return format;
}

Task<std::optional<std::string>> NotificationPreview::Image::thumbnail(Image image,
                                                                       std::shared_ptr<ImageDecoder> decoder) {
  const std::optional<ImageFormat> format = image.decodableFormat();
  if (!format || !decoder) co_return std::nullopt;
  auto decoding = decoder->jpegThumbnail(std::move(image.data), *format, kThumbnailMaxPixelSize, kJpegQuality);
  std::optional<std::string> jpeg = co_await std::move(decoding);
  if (!jpeg || jpeg->empty() || jpeg->size() > kMaxThumbnailBytes) co_return std::nullopt;
  co_return jpeg;
}

Task<std::optional<NotificationAttachment>> NotificationPreview::Image::attachment(
    Image image, std::shared_ptr<ImageDecoder> decoder, PreviewImageFolder folder, const Clock& clock) {
  auto making = thumbnail(std::move(image), std::move(decoder));
  const std::optional<std::string> jpeg = co_await std::move(making);
  if (!jpeg) co_return std::nullopt;
  co_return writeAttachment(*jpeg, folder, clock);
}

NotificationAttachment NotificationPreview::Image::writeAttachment(std::string_view jpeg,
                                                                   const PreviewImageFolder& folder,
                                                                   const Clock& clock) {
  errno = 0;
  const auto path = folder ? folder() : std::nullopt;
  if (!path) throwErrno(errno, "the preview image folder is not available");
  const auto directory = PrivateFolder::open(*path);
  if (!directory) throwErrno(errno, "the preview image folder is not available");

  pruneOldThumbnails(directory->descriptor(), clock);

  const std::string name = Uuid::random().upperString() + ".jpg";
  writeNewFile(directory->descriptor(), name, jpeg);
  // The notification server opens the file by the path the attachment names, in a process of its
  // own, and says nothing when it cannot. So the file is read back the same way first: a path
  // that no longer leads to it (the folder was moved or replaced meanwhile) drops the file and
  // fails the attachment, as a notification without image is better than one with a broken one.
  NotificationAttachment attachment{NotificationAttachment::kPreviewImageIdentifier, *path / name,
                                    NotificationAttachment::kJpegType};
  const int unreadable = readableAt(directory->descriptor(), name, attachment.path, jpeg.size());
  if (unreadable != 0) {
    ::unlinkat(directory->descriptor(), name.c_str(), 0);
    throwErrno(unreadable, "the preview image cannot be read back");
  }
  return attachment;
}

std::optional<std::filesystem::path> NotificationPreview::Image::programFolder(
    const Environment& environment, std::string_view bundleId) {
  const auto temporary = programTemporaryDirectory(environment, bundleId);
  if (!temporary) return std::nullopt;
  return privateSubdirectory(*temporary, kFolderName);
}

NotificationPreview NotificationPreview::fromJson(const nlohmann::json& json) {
  NotificationPreview preview;
  preview.account = HalvoIdentity::fromJson(requireObject(json, "account"));
  preview.deliveryId = requireUuid(json, "deliveryId");
  preview.target = NativeOpenTarget::fromJson(requireObject(json, "target"));
  preview.title = requireString(json, "title");
  preview.body = requireString(json, "body");
  if (const auto image = optionalObject(json, "image")) preview.image = Image::fromJson(*image);
  return preview;
}

std::string NotificationPreview::displayTitle(std::string_view title,
                                              std::optional<std::string_view> kind) {
  if (kind != "message") return std::string(title);
  // The product name after a middle dot or a bullet: eight characters either way.
  static constexpr std::array<std::string_view, 2> kSuffixes = {" \u00B7 Halvo", " \u2022 Halvo"};
  constexpr std::size_t kSuffixCharacters = 8;
  for (const auto suffix : kSuffixes) {
    if (title.size() < suffix.size() || title.substr(title.size() - suffix.size()) != suffix) {
      continue;
    }
    const auto remainder = title.substr(0, title.size() - suffix.size());
    // The suffix must be eight whole characters of the title. A character that joins the
    // following space into one character (a prepended mark) would otherwise be cut in half.
    if (userPerceivedLength(title) != userPerceivedLength(remainder) + kSuffixCharacters) continue;
    if (trimmingWhitespaceAndNewlines(remainder).empty()) continue;
    return std::string(remainder);
  }
  return std::string(title);
}

}  // namespace halvo
