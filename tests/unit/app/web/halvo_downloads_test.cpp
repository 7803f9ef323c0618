/*
 * Tests HalvoDownloads, which adopts engine downloads only while someone is signed in and binds
 * each one to who was signed in at adoption. It refuses destinations for answers outside the
 * configured origin or declared larger than 50 MiB; otherwise it opens a save panel and passes on
 * the chosen path only if that binding still holds. The fakes record everything: FakeDownload
 * counts delegate sets and cancels, FakeDecision keeps every answer, and FakePanels keeps panels
 * open until the test ends them. Data callbacks hold received bytes to the same limit, and
 * cancelAll closes open panels, cancels every download and raises generation().
 */
#include "app/web/halvo_downloads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/environment.h"
#include "shared/halvo_origins.h"

namespace halvo {
namespace {

// Set as HALVO_ORIGIN in SetUp. Subdomains of its host also count as the web application below.
constexpr const char* kOrigin = "https://app.halvo.test";

// A download that records what it is asked to do.
class FakeDownload final : public Download {
 public:
  // The delegate is stored as a weak_ptr so the test can check that it is the downloads object
  // itself.
  void setDelegate(std::weak_ptr<DownloadDelegate> chosen) override {
    delegate = std::move(chosen);
    ++delegateSets;
  }
  void cancel() override { ++cancels; }

  std::weak_ptr<DownloadDelegate> delegate;
  int delegateSets = 0;
  int cancels = 0;
};

// Records the answers it gets; only the first one counts, as the engine's does.
class FakeDecision final : public DownloadDestinationDecision {
 public:
  // Keeps every answer, so a second answer would show up as a size above 1 in the checks.
  void answer(std::optional<std::filesystem::path> path) override { answers.push_back(std::move(path)); }
  std::vector<std::optional<std::filesystem::path>> answers;
};

// Save panels that stay open until the test ends them.
class FakePanels final : public SavePanelPresenter {
 public:
  // Shared between the presenter's list and the Panel handed to the downloads object, so the test
  // can end a panel that the downloads object still holds.
  struct Shown {
    std::string proposedName;
    Completion completion;
    int cancels = 0;
    bool ended = false;
  };

  class Panel final : public SavePanel {
   public:
    explicit Panel(std::shared_ptr<Shown> shown) : shown_(std::move(shown)) {}
    // As the desktop's panel does: cancelling ends it with no path.
    void cancel() override {
      ++shown_->cancels;
      end(*shown_, std::nullopt);
    }

   private:
    std::shared_ptr<Shown> shown_;
  };

  std::shared_ptr<SavePanel> present(const std::string& proposedName, Completion completion) override {
    // The proposed name is recorded for checks on what the user was offered.
    auto entry = std::make_shared<Shown>(Shown{proposedName, std::move(completion)});
    shown.push_back(entry);
    return std::make_shared<Panel>(entry);
  }

  static void end(Shown& panel, std::optional<std::filesystem::path> chosen) {
    // The ended flag makes later ends no-ops. A panel cancelled after the user chose, or cancelled
    // twice, calls its completion only once.
    if (panel.ended) return;
    panel.ended = true;
    panel.completion(std::move(chosen));
  }

  std::vector<std::shared_ptr<Shown>> shown;
};

DownloadResponse answerFrom(const std::string& url, std::optional<std::uint64_t> length = std::nullopt) {
  // A URL that fails to parse becomes nullopt, the same case that is tested directly further down.
  return DownloadResponse{Url::parse(url), length};
}

class HalvoDownloadsTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto environment = std::make_shared<MapEnvironment>();
    environment->set("HALVO_ORIGIN", kOrigin);
    // The origin comes from the environment override alone; the bundle path given does not exist.
    HalvoOrigins::configure(environment, Bundle::load("/nonexistent-bundle"));
    // The identity callback reads the fixture's member each time, so assigning `identity` changes
    // who the downloads object sees as signed in.
    downloads = HalvoDownloads::make([this]() { return identity; }, panels);
  }

  // A download adopted while signed in, asked for its destination with `response`.
  std::shared_ptr<FakeDecision> adoptAndDecide(const std::shared_ptr<FakeDownload>& download,
                                               const DownloadResponse& response,
                                               const std::string& suggested = "report.pdf") {
    // begin adopts the download and binds it to the current identity before its destination is
    // asked for.
    downloads->begin(download);
    auto decision = std::make_shared<FakeDecision>();
    downloads->decideDestination(*download, response, suggested, decision);
    return decision;
  }

  std::optional<HalvoIdentity> identity = HalvoIdentity{"user-1", "workspace-1"};
  std::shared_ptr<FakePanels> panels = std::make_shared<FakePanels>();
  std::shared_ptr<HalvoDownloads> downloads;
  const std::filesystem::path chosen = "/home/user/Documents/report.pdf";
};

TEST_F(HalvoDownloadsTest, ADownloadWhileSignedOutIsCancelledAndNeverAsksForADestination) {
  // Signed out at adoption: the download is cancelled once, gets no delegate and is not tracked.
  identity.reset();
  auto download = std::make_shared<FakeDownload>();
  downloads->begin(download);

  EXPECT_EQ(download->cancels, 1);
  EXPECT_EQ(download->delegateSets, 0) << "it was given a delegate";
  EXPECT_EQ(downloads->activeCount(), 0U);
  EXPECT_FALSE(downloads->isCurrent(*download));
}

TEST_F(HalvoDownloadsTest, AnAdoptedDownloadIsBoundToTheSignedInUser) {
  auto download = std::make_shared<FakeDownload>();
  downloads->begin(download);
  EXPECT_EQ(download->cancels, 0);
  // The delegate set on the download is the downloads object itself.
  EXPECT_EQ(download->delegate.lock(), downloads);
  EXPECT_TRUE(downloads->isCurrent(*download));

  // The binding compares both the user and the workspace. A change in either, or signing out,
  // makes the download no longer current.
  const struct {
    const char* name;
    std::optional<HalvoIdentity> now;
    bool current;
  } cases[] = {
      {"the same user", HalvoIdentity{"user-1", "workspace-1"}, true},
      {"another user", HalvoIdentity{"user-2", "workspace-1"}, false},
      {"the same user in another workspace", HalvoIdentity{"user-1", "workspace-2"}, false},
      {"signed out", std::nullopt, false},
  };
  for (const auto& c : cases) {
    identity = c.now;
    EXPECT_EQ(downloads->isCurrent(*download), c.current) << c.name;
  }
}

TEST_F(HalvoDownloadsTest, TheDeclaredSizeDecidesWhetherAPanelOpens) {
  // 50 MiB is 50 × 1,048,576 = 52,428,800 bytes. A declared length equal to that opens a panel.
  // One byte more gets an immediate nullopt answer with no panel, and an unknown length or 0 opens
  // a panel.
  const struct {
    const char* name;
    std::optional<std::uint64_t> length;
    bool panel;
  } cases[] = {
      {"unknown length", std::nullopt, true},
      {"empty", 0, true},
      {"exactly 50 MiB", 52'428'800, true},
      {"50 MiB and one byte", 52'428'801, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panels->shown.clear();
    auto download = std::make_shared<FakeDownload>();
    const auto decision = adoptAndDecide(download, answerFrom(std::string(kOrigin) + "/files/report.pdf", c.length));
    if (c.panel) {
      ASSERT_EQ(panels->shown.size(), 1U);
      EXPECT_TRUE(decision->answers.empty()) << "answered before the user chose";
    } else {
      EXPECT_TRUE(panels->shown.empty());
      ASSERT_EQ(decision->answers.size(), 1U);
      EXPECT_EQ(decision->answers.front(), std::nullopt);
    }
  }
}

// An answer without a declared length passes the first check; what arrives is held to the same
// limit, whether the user has chosen where it goes or is still choosing.
TEST_F(HalvoDownloadsTest, AnAnswerThatArrivesLargerThanTheLimitIsCancelled) {
  const struct {
    const char* name;
    bool chosen;
    std::uint64_t received;
    bool cancelled;
  } cases[] = {
      {"exactly 50 MiB written", true, 52'428'800, false},
      {"50 MiB and one byte written", true, 52'428'801, true},
      {"far past the limit", true, 200'000'000, true},
      {"past the limit while the panel is open", false, 52'428'801, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto download = std::make_shared<FakeDownload>();
    const auto decision = adoptAndDecide(download, answerFrom(std::string(kOrigin) + "/files/stream.bin"));
    // When chosen, the newest panel is ended with the path first. Otherwise it stays open, and the
    // cancel must close it with no destination.
    if (c.chosen) FakePanels::end(*panels->shown.back(), chosen);

    downloads->downloadDidReceiveData(*download, 4'096);
    // The figure passed is the running total, not an increment: 4,096 followed by 52,428,800 is
    // not cancelled, so only the latest total is held to the limit.
    downloads->downloadDidReceiveData(*download, c.received);

    EXPECT_EQ(download->cancels, c.cancelled ? 1 : 0);
    EXPECT_EQ(downloads->activeCount(), c.cancelled ? 0U : 1U);
    EXPECT_EQ(downloads->isCurrent(*download), !c.cancelled);
    // A panel still open was closed with no destination.
    ASSERT_EQ(decision->answers.size(), 1U);
    EXPECT_EQ(decision->answers.front(), c.chosen ? std::optional<std::filesystem::path>(chosen) : std::nullopt);

    // Data still reported for a cancelled download, and the engine's report of its end, change
    // nothing more.
    if (c.cancelled) {
      // More data past the limit and the fail callback leave the cancel count at 1.
      downloads->downloadDidReceiveData(*download, c.received + 1);
      downloads->downloadDidFail(*download);
      EXPECT_EQ(download->cancels, 1);
    } else {
      downloads->downloadDidFinish(*download);
    }
  }
}

TEST_F(HalvoDownloadsTest, AnAnswerThatEndedUpOutsideTheWebApplicationGetsNoDestination) {
  // The engine follows a download's redirects by itself; the answer's final URL tells where they led.
  const struct {
    const char* url;
    bool panel;
  } cases[] = {
      {"https://app.halvo.test/files/a.pdf", true},
      {"https://media.app.halvo.test/a.pdf", true},
      {"https://APP.halvo.test:443/a.pdf", true},
      {"blob:https://app.halvo.test/4f1c", true},
      {"https://elsewhere.example/a.pdf", false},
      {"https://app.halvo.test:8443/a.pdf", false},
      {"http://app.halvo.test/a.pdf", false},
      {"https://user@app.halvo.test/a.pdf", false},
      {"blob:https://elsewhere.example/4f1c", false},
      {"data:text/plain,hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    panels->shown.clear();
    auto download = std::make_shared<FakeDownload>();
    const auto decision = adoptAndDecide(download, answerFrom(c.url));
    EXPECT_EQ(panels->shown.size(), c.panel ? 1U : 0U);
    EXPECT_EQ(decision->answers.size(), c.panel ? 0U : 1U);
  }

  // An answer whose URL cannot be read is refused as well.
  panels->shown.clear();
  auto download = std::make_shared<FakeDownload>();
  // With no readable URL the destination is refused at once with nullopt.
  const auto decision = adoptAndDecide(download, DownloadResponse{std::nullopt, std::nullopt});
  EXPECT_TRUE(panels->shown.empty());
  ASSERT_EQ(decision->answers.size(), 1U);
  EXPECT_EQ(decision->answers.front(), std::nullopt);
}

TEST_F(HalvoDownloadsTest, ThePanelProposesTheLastComponentOfTheSuggestedNameCutTo180Characters) {
  // The eight-byte sequence counts as one character, so 181 copies cut to 180 keep 1,440 bytes,
  // and no character is split.
  const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // one character, eight bytes
  std::string flags;
  for (int i = 0; i < 181; ++i) flags += flag;
  std::string flags180;
  for (int i = 0; i < 180; ++i) flags180 += flag;

  const struct {
    const char* name;
    std::string suggested;
    std::string proposed;
  } cases[] = {
      {"a plain name", "report.pdf", "report.pdf"},
      {"folders are dropped", "../../etc/cron.d/job", "job"},
      {"an absolute path", "/home/someone/.bashrc", ".bashrc"},
      {"a trailing slash", "folder/name/", "name"},
      {"200 characters", std::string(200, 'x'), std::string(180, 'x')},
      {"characters, not bytes", flags, flags180},
  };
  // Only the last path component is kept, a trailing slash is ignored, and the length is limited
  // to 180 characters.
  for (const auto& c : cases) {
    EXPECT_EQ(HalvoDownloads::proposedName(c.suggested), c.proposed) << c.name;
  }

  auto download = std::make_shared<FakeDownload>();
  // The panel is offered only the last component of the suggested name.
  adoptAndDecide(download, answerFrom(std::string(kOrigin) + "/x"), "reports/2024/q1.pdf");
  ASSERT_EQ(panels->shown.size(), 1U);
  EXPECT_EQ(panels->shown.front()->proposedName, "q1.pdf");
}

TEST_F(HalvoDownloadsTest, HowThePanelEndsDecidesTheDestination) {
  // Only a chosen file, with the same user still signed in and the downloads object still alive,
  // reaches the decision. Every other ending answers exactly once with nullopt.
  const struct {
    const char* name;
    bool userChoosesAFile;
    // What happens while the panel is open.
    void (*meanwhile)(HalvoDownloadsTest&);
    bool saved;
  } cases[] = {
      {"the user chooses a file", true, [](HalvoDownloadsTest&) {}, true},
      {"the user cancels", false, [](HalvoDownloadsTest&) {}, false},
      {"the user signs out meanwhile", true, [](HalvoDownloadsTest& t) { t.identity.reset(); }, false},
      {"another user signs in meanwhile", true,
       [](HalvoDownloadsTest& t) { t.identity = HalvoIdentity{"user-2", "workspace-1"}; }, false},
      {"the downloads object goes away meanwhile", true, [](HalvoDownloadsTest& t) { t.downloads.reset(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    identity = HalvoIdentity{"user-1", "workspace-1"};
    // A new presenter and a rebuilt downloads object for each case, because one case destroys the
    // downloads object.
    panels = std::make_shared<FakePanels>();
    SetUp();
    auto download = std::make_shared<FakeDownload>();
    const auto decision = adoptAndDecide(download, answerFrom(std::string(kOrigin) + "/files/report.pdf"));
    ASSERT_EQ(panels->shown.size(), 1U);
    c.meanwhile(*this);
    FakePanels::end(*panels->shown.front(),
                    c.userChoosesAFile ? std::optional<std::filesystem::path>(chosen) : std::nullopt);
    ASSERT_EQ(decision->answers.size(), 1U);
    EXPECT_EQ(decision->answers.front(), c.saved ? std::optional<std::filesystem::path>(chosen) : std::nullopt);
  }
}

TEST_F(HalvoDownloadsTest, CancelAllClosesTheOpenPanelAndCancelsEveryDownload) {
  auto withPanel = std::make_shared<FakeDownload>();
  const auto decision = adoptAndDecide(withPanel, answerFrom(std::string(kOrigin) + "/a.pdf"));
  auto waiting = std::make_shared<FakeDownload>();
  downloads->begin(waiting);
  ASSERT_EQ(downloads->activeCount(), 2U);
  ASSERT_EQ(panels->shown.size(), 1U);

  // Cancels the open panel once, which ends it with no path, cancels both downloads and empties
  // the active set.
  downloads->cancelAll();

  // generation moves from 0 to 1.
  EXPECT_EQ(downloads->generation(), 1);
  EXPECT_EQ(downloads->activeCount(), 0U);
  EXPECT_EQ(panels->shown.front()->cancels, 1);
  ASSERT_EQ(decision->answers.size(), 1U);
  EXPECT_EQ(decision->answers.front(), std::nullopt) << "the closed panel's completion passed a destination";
  EXPECT_EQ(withPanel->cancels, 1);
  EXPECT_EQ(waiting->cancels, 1);

  // Late callbacks of the old downloads find no current transfer, though the same user is still
  // signed in.
  EXPECT_FALSE(downloads->isCurrent(*waiting));
  auto late = std::make_shared<FakeDecision>();
  // A late destination request for a cancelled download gets nullopt with no new panel.
  downloads->decideDestination(*waiting, answerFrom(std::string(kOrigin) + "/b.pdf"), "b.pdf", late);
  EXPECT_EQ(panels->shown.size(), 1U);
  ASSERT_EQ(late->answers.size(), 1U);
  EXPECT_EQ(late->answers.front(), std::nullopt);

  // A new download after that works again.
  auto next = std::make_shared<FakeDownload>();
  // Adoption after cancelAll opens a panel again, making two panels in all.
  adoptAndDecide(next, answerFrom(std::string(kOrigin) + "/c.pdf"));
  EXPECT_EQ(panels->shown.size(), 2U);
}

TEST_F(HalvoDownloadsTest, AFinishedOrFailedDownloadIsForgotten) {
  // After either end the download is dropped from the active set. A later cancelAll touches
  // neither it nor its ended panel.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "fails" : "finishes");
    auto download = std::make_shared<FakeDownload>();
    const auto decision = adoptAndDecide(download, answerFrom(std::string(kOrigin) + "/a.pdf"));
    FakePanels::end(*panels->shown.back(), chosen);
    ASSERT_EQ(decision->answers.size(), 1U);
    EXPECT_EQ(decision->answers.front(), chosen);
    if (fails) {
      downloads->downloadDidFail(*download);
    } else {
      downloads->downloadDidFinish(*download);
    }
    EXPECT_EQ(downloads->activeCount(), 0U);
    EXPECT_FALSE(downloads->isCurrent(*download));
    // Cancelling everything later does not touch it again.
    downloads->cancelAll();
    EXPECT_EQ(download->cancels, 0);
    EXPECT_EQ(panels->shown.back()->cancels, 0);
  }
}

TEST_F(HalvoDownloadsTest, ADownloadNeverAdoptedGetsNoDestination) {
  auto stranger = std::make_shared<FakeDownload>();
  auto decision = std::make_shared<FakeDecision>();
  // A download that was never adopted gets nullopt with no panel.
  downloads->decideDestination(*stranger, answerFrom(std::string(kOrigin) + "/a.pdf"), "a.pdf", decision);
  EXPECT_TRUE(panels->shown.empty());
  ASSERT_EQ(decision->answers.size(), 1U);
  EXPECT_EQ(decision->answers.front(), std::nullopt);
}

TEST_F(HalvoDownloadsTest, BeginningAgainBindsTheDownloadToWhoIsSignedInNow) {
  auto download = std::make_shared<FakeDownload>();
  downloads->begin(download);
  identity = HalvoIdentity{"user-2", "workspace-2"};
  EXPECT_FALSE(downloads->isCurrent(*download));
  // Beginning again rebinds to the identity signed in now and does not add a second entry; the
  // count stays at 1.
  downloads->begin(download);
  EXPECT_TRUE(downloads->isCurrent(*download));
  EXPECT_EQ(downloads->activeCount(), 1U);
}

TEST_F(HalvoDownloadsTest, OnlyTheWebApplicationsUrlsAndItsBlobsAreDownloadable) {
  // isDownloadable works on a parsed URL. The blob scheme must be lower-case, the host must be the
  // origin's host or a subdomain of it rather than merely start with it, and http, file and data
  // URLs are refused.
  const struct {
    const char* url;
    bool downloadable;
  } cases[] = {
      {"https://app.halvo.test/files/a.pdf", true},
      {"https://cdn.app.halvo.test/a.pdf", true},
      {"blob:https://app.halvo.test/550e8400-e29b-41d4-a716-446655440000", true},
      {"blob:https://elsewhere.example/550e8400", false},
      {"BLOB:https://app.halvo.test/550e8400", false},
      {"blob:", false},
      {"data:application/pdf;base64,JVBERi0=", false},
      {"http://app.halvo.test/a.pdf", false},
      {"https://app.halvo.test.elsewhere.example/a.pdf", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(HalvoDownloads::isDownloadable(*url), c.downloadable) << c.url;
  }
}

}  // namespace
}  // namespace halvo
