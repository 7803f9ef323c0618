/*
 * Exercises the preview image path. Image::thumbnail checks the declared MIME type and the sniffed
 * byte format separately, bounds header sizes and input length, hands accepted bytes to an
 * ImageDecoder and then bounds the encoding it returns. Image::attachment writes that thumbnail
 * into a private folder, prunes day-old JPEG files and checks the written file by its path. Each
 * asynchronous call runs to its end on a ManualExecutor through test::runTask, and FakeDecoder
 * records every request, so a test can tell a refusal before decoding from one after. Further
 * tests cover the suffix rule of displayTitle and the field and strict base64 checks of fromJson.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "../platform/scratch_directory.h"
#include "base/clock.h"
#include "base/manual_executor.h"
#include "base/decoding_error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "image_header_builders.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "shared/notification_preview.h"
#include "support/run_task.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using Image = NotificationPreview::Image;
using test::ScratchDirectory;

// Stands in for the platform decoder: records what it was asked and answers as told, so the
// checks made before decoding and on the result can be seen on their own.
class FakeDecoder final : public ImageDecoder {
 public:
  // One record per jpegThumbnail request. It keeps only the byte count, which is enough to check
  // the input length limit without keeping the bytes.
  struct Call {
    std::size_t size;
    ImageFormat format;
    int maxPixelSize;
    int quality;
  };

  // Every request gets this back unchanged. Tests replace it with nullopt, an empty string or an
  // oversized string to drive the checks made on the result; the default is non-empty and far
  // below the 512 KiB limit tested below.
  std::optional<std::string> answer = std::string("\xFF\xD8\xFF thumbnail", 14);
  std::vector<Call> calls;

  // Records the request before answering, so calls.size() counts each time the decoder was
  // reached, including when the answer is then rejected.
  Task<std::optional<std::string>> jpegThumbnail(std::string bytes, ImageFormat format, int maxPixelSize,
                                                 int quality) override {
    calls.push_back({bytes.size(), format, maxPixelSize, quality});
    return answerWith(answer);
  }

 private:
  // The optional is taken by value into the coroutine frame, so the task keeps the answer as it
  // was when the task was made.
  static Task<std::optional<std::string>> answerWith(std::optional<std::string> answer) { co_return answer; }
};

// Defaults to a 640 × 480 PNG declared as image/png, an input every check accepts.
Image anImage(std::string mimeType = "image/png", std::string data = test::pngHeader(640, 480)) {
  return Image{std::move(mimeType), std::move(data)};
}

// The thumbnail of `image` made with `decoder`, run to its end on a manual executor.
std::optional<std::string> thumbnailOf(const Image& image, const std::shared_ptr<FakeDecoder>& decoder) {
  // Each call gets its own executor, so no task or timer carries over between the rows of a table.
  ManualExecutor executor;
  auto outcome = test::runTask(executor, Image::thumbnail(image, decoder));
  // Refusal must be reported as nullopt; a thrown error fails the test here.
  EXPECT_TRUE(outcome.succeeded());
  return outcome.succeeded() ? outcome.get() : std::nullopt;
}

// ---- Thumbnail ---------------------------------------------------------------------------------

TEST(PreviewImageThumbnail, HandsRecognisedBytesToTheDecoderWithTheThumbnailBounds) {
  auto decoder = std::make_shared<FakeDecoder>();
  EXPECT_EQ(thumbnailOf(anImage(), decoder), decoder->answer);
  ASSERT_EQ(decoder->calls.size(), 1u);
  EXPECT_EQ(decoder->calls[0].format, ImageFormat::png);
  // 512 is the largest side and 80 the quality requested for every thumbnail.
  EXPECT_EQ(decoder->calls[0].maxPixelSize, 512);
  EXPECT_EQ(decoder->calls[0].quality, 80);
}

TEST(PreviewImageThumbnail, ChecksTheDeclaredTypeAndTheBytesSeparately) {
  const std::string png = test::pngHeader(64, 64);
  const std::string tiff("II*\0\x08\0\0\0", 8);
  const std::string bmp = std::string("BM\x36\0\0\0\0\0\0\0\x36\0\0\0(\0\0\0", 18) + std::string(32, '\0');
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\"/>";
  // decodedAs is the format the decoder must be asked for, or nullopt when the image must be
  // refused before decoding. Six declared types are accepted, and the sniffed bytes, not the
  // declaration, pick the ImageFormat.
  const struct {
    const char* declared;
    std::string bytes;
    std::optional<ImageFormat> decodedAs;
  } cases[] = {
      {"image/jpeg", png, ImageFormat::png},
      {"image/png", png, ImageFormat::png},
      {"image/gif", png, ImageFormat::png},
      {"image/webp", png, ImageFormat::png},
      {"image/heic", png, ImageFormat::png},
      {"image/heif", png, ImageFormat::png},
      // The bytes decide the decoder, whatever accepted type was declared.
      {"image/png", test::jpegHeader(64, 64), ImageFormat::jpeg},
      {"image/heic", test::heifHeader("mif1", {{64, 64}}), ImageFormat::heif},
      {"image/heif", test::heicHeader(64, 64), ImageFormat::heic},
      {"image/jpeg", test::webpLossyHeader(64, 64), ImageFormat::webp},
      {"image/webp", test::gifHeader(64, 64), ImageFormat::gif},
      // The declared type is exact text.
      {"IMAGE/PNG", png, std::nullopt},
      {"Image/png", png, std::nullopt},
      {"image/png ", png, std::nullopt},
      {"image/png; charset=binary", png, std::nullopt},
      {"image/jpg", png, std::nullopt},
      {"image/avif", png, std::nullopt},
      {"", png, std::nullopt},
      // Formats outside the list are refused whatever is declared.
      {"image/tiff", tiff, std::nullopt},
      {"image/png", tiff, std::nullopt},
      {"image/jpeg", bmp, std::nullopt},
      {"image/png", svg, std::nullopt},
      {"image/heic", test::heifHeader("avif", {{64, 64}}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoder = std::make_shared<FakeDecoder>();
    const auto thumbnail = thumbnailOf(anImage(c.declared, c.bytes), decoder);
    // Streaming the declared type names the failing row, since many rows share the same bytes.
    EXPECT_EQ(thumbnail.has_value(), c.decodedAs.has_value()) << c.declared;
    if (c.decodedAs) {
      ASSERT_EQ(decoder->calls.size(), 1u) << c.declared;
      EXPECT_EQ(decoder->calls[0].format, *c.decodedAs) << c.declared;
    } else {
      EXPECT_TRUE(decoder->calls.empty()) << c.declared << ": the decoder must not see refused bytes";
    }
  }
}

TEST(PreviewImageThumbnail, RefusesHeaderSizesOutsideTheBoundsBeforeDecoding) {
  // The rows pin the limits read from headers alone: each side at most 20,000, at most 40,000,000
  // pixels in all, and neither side zero. For 8,000 × 5,001 both sides pass, but 40,008,000 pixels
  // exceed the cap. Every image in a HEIF container, every GIF frame and a grid's own size are
  // checked, not only the first or outer size.
  const struct {
    const char* name;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"20,000 × 2,000", test::pngHeader(20000, 2000), true},
      {"20,001 wide", test::pngHeader(20001, 1000), false},
      {"20,001 high", test::pngHeader(1000, 20001), false},
      {"8,000 × 5,000 (40,000,000 pixels)", test::pngHeader(8000, 5000), true},
      {"8,000 × 5,001", test::pngHeader(8000, 5001), false},
      {"height 0", test::pngHeader(640, 0), false},
      {"width 0", test::pngHeader(0, 480), false},
      {"1 × 1", test::pngHeader(1, 1), true},
      {"2^32 - 1 wide", test::pngHeader(0xFFFFFFFF, 1), false},
      {"JPEG 20,001 wide", test::jpegHeader(20001, 10), false},
      {"JPEG height 0 (size given later in the stream)", test::jpegHeader(640, 0), false},
      {"WebP canvas of 16,777,216 × 1", test::webpExtendedHeader(1 << 24, 1), false},
      {"HEIC 8,000 × 5,000", test::heicHeader(8000, 5000), true},
      {"HEIC with an oversized second image", test::heifHeader("heic", {{64, 64}, {9000, 5000}}), false},
      {"GIF 65,535 wide", test::gifHeader(65535, 1), false},
      {"GIF of a 16 x 16 screen with a 20,000 x 20,000 frame", test::gifFile(16, 16, {{0, 0, 20000, 20000}}), false},
      {"HEIC grid far larger than its tiles", test::heifDerived("grid", test::gridData(1, 1, 30000, 30000), 512, 512),
       false},
      {"truncated header", test::pngHeader(64, 64).substr(0, 20), false},
  };
  for (const auto& c : cases) {
    auto decoder = std::make_shared<FakeDecoder>();
    EXPECT_EQ(thumbnailOf(anImage("image/png", c.bytes), decoder).has_value(), c.accepted) << c.name;
    // Every refusal must come before decoding: the decoder count is 0 for each refused row and 1
    // for each accepted one.
    EXPECT_EQ(decoder->calls.size(), c.accepted ? 1u : 0u) << c.name;
  }
}

TEST(PreviewImageThumbnail, ConsidersAtMostTwoMebibytesOfInput) {
  std::string data = test::pngHeader(64, 64);
  // 2,097,152 bytes is exactly 2 MiB; the zero padding after the header does not stop the
  // sniffing.
  data.resize(2'097'152, '\0');
  auto decoder = std::make_shared<FakeDecoder>();
  EXPECT_TRUE(thumbnailOf(anImage("image/png", data), decoder).has_value());
  ASSERT_EQ(decoder->calls.size(), 1u);
  // The whole input is passed on, not cut short.
  EXPECT_EQ(decoder->calls[0].size, 2'097'152u);

  // One byte more, 2,097,153, is refused without any decoder call.
  data.push_back('\0');
  auto tooMuch = std::make_shared<FakeDecoder>();
  EXPECT_EQ(thumbnailOf(anImage("image/png", data), tooMuch), std::nullopt);
  EXPECT_TRUE(tooMuch->calls.empty());
}

TEST(PreviewImageThumbnail, GivesNothingForAFailedOrOversizedEncoding) {
  // 524,288 bytes is exactly 512 KiB, the largest encoding accepted. An empty encoding is refused
  // like a failed decoding.
  const struct {
    const char* name;
    std::optional<std::string> answer;
    bool accepted;
  } cases[] = {
      {"512 KiB", std::string(524'288, 'j'), true},
      {"one byte over 512 KiB", std::string(524'289, 'j'), false},
      {"decoding failed", std::nullopt, false},
      {"empty encoding", std::string(), false},
  };
  for (const auto& c : cases) {
    auto decoder = std::make_shared<FakeDecoder>();
    decoder->answer = c.answer;
    EXPECT_EQ(thumbnailOf(anImage(), decoder).has_value(), c.accepted) << c.name;
  }
}

// ---- Attachment --------------------------------------------------------------------------------

// The moment the code under test takes as an entry's creation: its birth time where the file
// system keeps one, else its modification time, in whole milliseconds.
double creationMilliseconds(const fs::path& path) {
  struct statx status {};
  // AT_SYMLINK_NOFOLLOW reports the entry itself, and stx_mask tells whether the file system
  // filled in the birth time.
  EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &status), 0)
      << path;
  const auto& time = (status.stx_mask & STATX_BTIME) != 0 ? status.stx_btime : status.stx_mtime;
  // Nanoseconds are truncated, so 5 s and 999,999,999 ns give 5,999 ms.
  // KeepsAFileMadeExactlyOneDayAgo needs this reading to match the code under test to the
  // millisecond.
  return static_cast<double>(static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1'000'000);
}

void writeFile(const fs::path& path, std::string_view contents = "old") {
  // The temporary stream flushes and closes at the end of the statement, so the file is complete
  // before the next line looks at it.
  std::ofstream(path, std::ios::binary) << contents;
}

std::vector<std::string> entryNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Sorted, so comparisons do not depend on directory iteration order.
  std::sort(names.begin(), names.end());
  return names;
}

// One day in milliseconds: 24 × 60 × 60 × 1,000.
constexpr double kDay = 86'400'000;

class PreviewImageAttachment : public ::testing::Test {
 protected:
  // Inside the scratch directory, so each test starts with no preview folder.
  fs::path folderPath() const { return scratch_.path() / "HalvoNotificationPreviews"; }

  PreviewImageFolder folder() {
    return [this] {
      // Counts each call of the callback, so a test can prove that no folder was asked for.
      ++folderRequests_;
      return privateSubdirectory(scratch_.path(), "HalvoNotificationPreviews");
    };
  }

  std::optional<NotificationAttachment> attach(const Image& image = anImage()) {
    return attachWith(image, folder());
  }

  // Runs the attachment to its end; its error, if any, is thrown here.
  std::optional<NotificationAttachment> attachWith(const Image& image, const PreviewImageFolder& imageFolder,
                                                   const Clock* clock = nullptr) {
    ManualExecutor executor;
    auto outcome =
        test::runTask(executor, Image::attachment(image, decoder_, imageFolder, clock ? *clock : clock_));
    // get() rethrows the task's error, which the tests catch with EXPECT_THROW.
    return outcome.get();
  }

  ScratchDirectory scratch_;
  std::shared_ptr<FakeDecoder> decoder_ = std::make_shared<FakeDecoder>();
  VirtualClock clock_;
  int folderRequests_ = 0;
};

TEST_F(PreviewImageAttachment, WritesTheThumbnailAsANewUpperCaseUuidJpegInAPrivateFolder) {
  const auto attachment = attach();
  ASSERT_TRUE(attachment.has_value());
  EXPECT_EQ(attachment->identifier, "halvo-image");
  EXPECT_EQ(attachment->type, "public.jpeg");
  EXPECT_EQ(attachment->path.parent_path(), folderPath());
  EXPECT_TRUE(attachment->path.is_absolute());

  const auto name = attachment->path.filename().string();
  // A UUID's text form is 36 characters, plus 4 for ".jpg".
  ASSERT_EQ(name.size(), 36u + 4u);
  EXPECT_EQ(name.substr(36), ".jpg");
  const auto uuid = Uuid::parse(name.substr(0, 36));
  ASSERT_TRUE(uuid.has_value());
  // Formatting the parsed UUID in upper case gives back the same text only when the name was
  // written in upper case.
  EXPECT_EQ(uuid->upperString(), name.substr(0, 36));

  std::ifstream file(attachment->path, std::ios::binary);
  const std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(contents, *decoder_->answer);
  // 0700: only the owner may list or enter the folder.
  EXPECT_EQ(test::modeOf(folderPath()), 0700u);
  // Nothing but the finished file: no temporary left behind.
  EXPECT_EQ(entryNames(folderPath()), std::vector<std::string>{name});

  const auto second = attach();
  ASSERT_TRUE(second.has_value());
  // A second attachment gets a fresh name, so it neither reuses nor overwrites the first file.
  EXPECT_NE(second->path, attachment->path);
}

TEST(NotificationAttachmentJson, HasTheThreeMembersTheHostReads) {
  const NotificationAttachment attachment{"halvo-image", "/run/user/1000/x/tmp/HalvoNotificationPreviews/A.jpg",
                                          "public.jpeg"};
  // Compared as parsed JSON, so member order and white space do not matter.
  EXPECT_EQ(attachment.toJson(), nlohmann::json::parse(R"({
    "identifier": "halvo-image",
    "path": "/run/user/1000/x/tmp/HalvoNotificationPreviews/A.jpg",
    "type": "public.jpeg"
  })"));
}

TEST_F(PreviewImageAttachment, TouchesNoFolderForAnUnusableImage) {
  // The TIFF declaration is refused before decoding and the oversized answer after it; the folder
  // callback is invoked in neither case.
  EXPECT_EQ(attach(anImage("image/tiff")), std::nullopt);
  decoder_->answer = std::string(524'289, 'j');
  EXPECT_EQ(attach(), std::nullopt);
  EXPECT_EQ(folderRequests_, 0);
  EXPECT_FALSE(fs::exists(folderPath()));
}

TEST_F(PreviewImageAttachment, FailsWithoutWritingWhenTheFolderCannotBeMade) {
  // A file where the temporary directory should be: nothing can be made beneath it.
  const auto blocked = scratch_.path() / "tmp";
  writeFile(blocked, "not a folder");
  // privateSubdirectory cannot create anything beneath a plain file, and attachWith surfaces that
  // as std::system_error.
  const PreviewImageFolder unavailable = [&] { return privateSubdirectory(blocked, "HalvoNotificationPreviews"); };
  EXPECT_THROW(attachWith(anImage(), unavailable), std::system_error);
  // Nothing but the blocking file exists, so no thumbnail was written anywhere.
  EXPECT_EQ(entryNames(scratch_.path()), std::vector<std::string>{"tmp"});

  // A callback that gives no path also ends in std::system_error, not in nullopt.
  const PreviewImageFolder none = [] { return std::optional<fs::path>(); };
  EXPECT_THROW(attachWith(anImage(), none), std::system_error);
}

TEST_F(PreviewImageAttachment, RefusesASymbolicLinkInPlaceOfTheFolder) {
  const auto elsewhere = scratch_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  // A directory symlink sits where the folder should be, and it points at an empty directory.
  fs::create_directory_symlink(elsewhere, folderPath());
  EXPECT_THROW(attach(), std::system_error);
  // Nothing was written through the link, and the link itself was neither removed nor replaced.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_symlink(folderPath()));
}

// Reads the time like any clock, but its first reading moves the preview folder away and makes a
// new empty one in its place: what a cleaner removing the folder and another run making it again
// would do between the folder being opened and the file being handed over.
class FolderSwappingClock final : public Clock {
 public:
  FolderSwappingClock(fs::path folder, fs::path movedTo) : folder_(std::move(folder)), movedTo_(std::move(movedTo)) {}
  double nowMilliseconds() const override {
    if (!swapped_) {
      swapped_ = true;
      // The rename carries off any file already written, and the new empty directory at the same
      // path makes a read by that path find nothing.
      fs::rename(folder_, movedTo_);
      fs::create_directory(folder_);
    }
    // Every reading, the first included, gives the real wall time.
    return SystemClock().nowMilliseconds();
  }
  Duration uptime() const override { return Duration(0); }

 private:
  fs::path folder_;
  fs::path movedTo_;
  // mutable because nowMilliseconds is const; the flag makes the swap happen once, however many
  // readings follow.
  mutable bool swapped_ = false;
};

TEST_F(PreviewImageAttachment, RemovesAFileThatCannotBeReadBackWhereTheAttachmentPoints) {
  // Nothing on this platform reads the file back when the attachment is made, and the
  // notification server says nothing when it cannot open it; so the attachment does, by the
  // path it hands over.
  fs::create_directory(folderPath());
  writeFile(folderPath() / "recent.jpg");  // pruning reads the clock for it
  const auto movedTo = scratch_.path() / "moved";
  const FolderSwappingClock swapping(folderPath(), movedTo);

  // The read-back by path finds the replacement folder empty, so the attachment fails.
  EXPECT_THROW(attachWith(anImage(), folder(), &swapping), std::system_error);
  // The moved folder keeps only the file that was there before, so the thumbnail written into it
  // was removed rather than left behind.
  EXPECT_EQ(entryNames(movedTo), std::vector<std::string>{"recent.jpg"});
  // Nothing was written into the replacement folder either.
  EXPECT_TRUE(fs::is_empty(folderPath()));
}

TEST_F(PreviewImageAttachment, RemovesJpegFilesMadeMoreThanADayAgoAndNothingElse) {
  fs::create_directory(folderPath());
  // Names that differ from a lower-case ".jpg" ending by case, extension or position. All of them
  // are old, and all must survive.
  const std::vector<std::string> kept = {"a.JPG", "b.jpeg", "c.png", "jpg", "d.jpg.old", "e.Jpg"};
  for (const auto& name : kept) writeFile(folderPath() / name);
  writeFile(folderPath() / "old.jpg");
  double newest = 0;
  for (const auto& name : entryNames(folderPath())) {
    newest = std::max(newest, creationMilliseconds(folderPath() / name));
  }
  // One millisecond past a day after the newest entry makes every entry older than a day.
  clock_.setWallMilliseconds(newest + kDay + 1);

  const auto attachment = attach();
  ASSERT_TRUE(attachment.has_value());
  auto expected = kept;
  // Only old.jpg goes, and the folder then holds the kept names plus the new thumbnail.
  expected.push_back(attachment->path.filename().string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entryNames(folderPath()), expected);
}

TEST_F(PreviewImageAttachment, KeepsAFileMadeExactlyOneDayAgo) {
  fs::create_directory(folderPath());
  const auto file = folderPath() / "day.jpg";
  writeFile(file);
  const double created = creationMilliseconds(file);

  // At exactly one day old the file is kept, so removal needs an age strictly greater than kDay.
  clock_.setWallMilliseconds(created + kDay);
  ASSERT_TRUE(attach().has_value());
  EXPECT_TRUE(fs::exists(file));

  clock_.setWallMilliseconds(created + kDay + 1);
  ASSERT_TRUE(attach().has_value());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(PreviewImageAttachment, LooksAtNoMoreThan256EntriesPerCall) {
  fs::create_directory(folderPath());
  // 300 old files, more than one call may examine.
  for (int i = 0; i < 300; ++i) writeFile(folderPath() / ("old-" + std::to_string(i) + ".jpg"));
  const auto oldFiles = [&] {
    const auto names = entryNames(folderPath());
    return std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("old-", 0) == 0; });
  };
  double newest = 0;
  for (const auto& name : entryNames(folderPath())) {
    newest = std::max(newest, creationMilliseconds(folderPath() / name));
  }
  // Two days past the newest entry, so every file is old enough to go.
  clock_.setWallMilliseconds(newest + 2 * kDay);

  ASSERT_TRUE(attach().has_value());
  // 300 − 256 = 44 old files remain after the first call; the thumbnail's UUID name never matches
  // the "old-" prefix.
  EXPECT_EQ(oldFiles(), 300 - 256);
  ASSERT_TRUE(attach().has_value());
  // The second call sees 45 entries, the 44 old files and the first thumbnail, which fit under the
  // limit, so every old file goes.
  EXPECT_EQ(oldFiles(), 0);
}

TEST(PreviewImageFolder, IsAPrivateFolderInTheProgramsTemporaryDirectory) {
  ScratchDirectory scratch;
  // Only XDG_RUNTIME_DIR is set, so the folder is derived from it alone.
  const MapEnvironment environment({{"XDG_RUNTIME_DIR", scratch.path().string()}});
  const auto folder = Image::programFolder(environment, "com.vantrel.Halvo.NotificationService");
  ASSERT_TRUE(folder.has_value());
  // The runtime directory, then the given service identifier, then tmp, then the preview folder
  // name.
  EXPECT_EQ(*folder, scratch.path() / "com.vantrel.Halvo.NotificationService" / "tmp" / "HalvoNotificationPreviews");
  EXPECT_EQ(test::modeOf(*folder), 0700u);
}

// ---- Display title -----------------------------------------------------------------------------

TEST(NotificationPreviewDisplayTitle, DropsTheProductSuffixFromMessageTitlesOnly) {
  // kind must equal "message" exactly. Both the middle dot and the bullet separators are accepted,
  // and the suffix is cut only when something other than white space remains.
  const struct {
    std::string title;
    std::optional<std::string_view> kind;
    std::string shown;
  } cases[] = {
      {"Ada Lovelace \u00B7 Halvo", "message", "Ada Lovelace"},
      {"Ada Lovelace \u2022 Halvo", "message", "Ada Lovelace"},
      {"Ada Lovelace \u2022 Halvo", "call", "Ada Lovelace \u2022 Halvo"},
      {"Ada Lovelace \u2022 Halvo", "event", "Ada Lovelace \u2022 Halvo"},
      {"Ada Lovelace \u2022 Halvo", std::nullopt, "Ada Lovelace \u2022 Halvo"},
      {"Ada Lovelace \u2022 Halvo", "Message", "Ada Lovelace \u2022 Halvo"},
      // Nothing but white space would remain: the title stays whole.
      {" \u00B7 Halvo", "message", " \u00B7 Halvo"},
      {"  \u00B7 Halvo", "message", "  \u00B7 Halvo"},
      {"\n\t\u3000 \u2022 Halvo", "message", "\n\t\u3000 \u2022 Halvo"},
      // The remainder is returned untrimmed.
      {"Ada  \u00B7 Halvo", "message", "Ada "},
      {"\u00A0Ada \u00B7 Halvo", "message", "\u00A0Ada"},
      // Only one suffix is removed, and only an exact one.
      {"Ada \u2022 Halvo \u00B7 Halvo", "message", "Ada \u2022 Halvo"},
      {"Ada \u00B7 halvo", "message", "Ada \u00B7 halvo"},
      {"Ada \u00B7 Halvo ", "message", "Ada \u00B7 Halvo "},
      {"Ada\u00B7Halvo", "message", "Ada\u00B7Halvo"},
      {"Ada - Halvo", "message", "Ada - Halvo"},
      {"Halvo", "message", "Halvo"},
      {"", "message", ""},
      // A prepended mark joins the suffix's first space into one character, so the title does not
      // end with the suffix's eight characters.
      {"Ada\u0600 \u00B7 Halvo", "message", "Ada\u0600 \u00B7 Halvo"},
  };
  for (const auto& c : cases) {
    // The row is named by its title and kind, or "no kind" when kind is absent.
    EXPECT_EQ(NotificationPreview::displayTitle(c.title, c.kind), c.shown)
        << c.title << " / " << (c.kind ? *c.kind : "no kind");
  }
}

// ---- JSON --------------------------------------------------------------------------------------

nlohmann::json anAnswer() {
  // A complete, valid answer; the extra member shows that unknown members do not stop decoding.
  return nlohmann::json::parse(R"({
    "account": {"id": "user-1", "workspaceId": "workspace-1"},
    "deliveryId": "5a0d2f3c-8b1e-4c6f-9a7d-2e4b6c8d0f1a",
    "target": {"kind": "message", "id": "M-1"},
    "title": "Ada · Halvo",
    "body": "Hello",
    "image": {"mimeType": "image/png", "data": "iVBORw0KGgo="},
    "extra": [1, 2, 3]
  })");
}

TEST(NotificationPreviewJson, DecodesTheAnswerWithItsImageBytes) {
  const auto preview = NotificationPreview::fromJson(anAnswer());
  EXPECT_EQ(preview.account, (HalvoIdentity{"user-1", "workspace-1"}));
  // The lower-case delivery id must equal the same UUID parsed from upper-case text.
  EXPECT_EQ(preview.deliveryId, *Uuid::parse("5A0D2F3C-8B1E-4C6F-9A7D-2E4B6C8D0F1A"));
  EXPECT_EQ(preview.target, (NativeOpenTarget{"message", "M-1"}));
  EXPECT_EQ(preview.title, "Ada · Halvo");
  EXPECT_EQ(preview.body, "Hello");
  ASSERT_TRUE(preview.image.has_value());
  EXPECT_EQ(preview.image->mimeType, "image/png");
  // data holds the bytes decoded from the base64 text, not the text itself.
  EXPECT_EQ(preview.image->data, std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(NotificationPreviewJson, ReadsAMissingOrNullImageAsNone) {
  auto answer = anAnswer();
  // An explicit null and an absent key both give no image.
  answer["image"] = nullptr;
  EXPECT_EQ(NotificationPreview::fromJson(answer).image, std::nullopt);
  answer.erase("image");
  EXPECT_EQ(NotificationPreview::fromJson(answer).image, std::nullopt);
}

// The rows cover zero, one and two padding characters, the empty string, and both non-alphanumeric
// characters of the standard alphabet.
TEST(NotificationPreviewJson, DecodesBase64WithEveryPaddingLength) {
  const struct {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
  };
  for (const auto& c : cases) {
    auto answer = anAnswer();
    answer["image"]["data"] = c.text;
    // image is dereferenced without a check, because every row must decode.
    EXPECT_EQ(NotificationPreview::fromJson(answer).image->data, c.bytes) << c.text;
  }
}

TEST(NotificationPreviewJson, FailsOnMissingOrMistypedFieldsAndOnLooseBase64) {
  const struct {
    const char* name;
    const char* pointer;
    nlohmann::json value;  // null with erase=true removes the key
    bool erase;
  } cases[] = {
      {"no title", "/title", nullptr, true},
      {"null title", "/title", nullptr, false},
      {"numeric body", "/body", 3, false},
      {"no account", "/account", nullptr, true},
      {"account without workspace", "/account/workspaceId", nullptr, true},
      {"no target", "/target", nullptr, true},
      {"delivery id not a UUID", "/deliveryId", "not-a-uuid", false},
      {"image as text", "/image", "iVBORw0KGgo=", false},
      {"image without type", "/image/mimeType", nullptr, true},
      {"image without data", "/image/data", nullptr, true},
      {"data without padding", "/image/data", "iVBORw0KGgo", false},
      {"data with a line break", "/image/data", "iVBO\nRw0KGgo=", false},
      {"data in the URL-safe alphabet", "/image/data", "-_-_", false},
      {"data with padding inside", "/image/data", "YQ==YQ==", false},
      {"data with three padding characters", "/image/data", "Y===", false},
  };
  for (const auto& c : cases) {
    auto answer = anAnswer();
    // A json_pointer lets one table reach nested members; erasing goes through the parent object
    // and the pointer's last token.
    const nlohmann::json::json_pointer pointer(c.pointer);
    if (c.erase) {
      answer[pointer.parent_pointer()].erase(pointer.back());
    } else {
      answer[pointer] = c.value;
    }
    // Every row must throw DecodingError, not another exception, and must not give back a partial
    // preview.
    EXPECT_THROW(NotificationPreview::fromJson(answer), DecodingError) << c.name;
  }
}

}  // namespace
}  // namespace halvo
