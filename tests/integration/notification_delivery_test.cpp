// Taps, local alerts and the test notification end to end inside the test process: the push
// coordinator as the delegate of the notification layer on the fake notification service, its
// requests over libsoup to the loopback stand-in (see push_coordinator_fixture.h).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/pixbuf_thumbnailer.h"
#include "push_coordinator_fixture.h"
#include "shared/installation_renewal_client.h"
#include "shared/installation_renewal_store.h"
#include "shared/notification_preview.h"
#include "shared/notification_preview_context.h"
#include "support/deadlines.h"
#include "support/preview_scenario.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::StandInServer;
using Answer = StandInServer::Answer;
using Opened = std::pair<std::string, std::string>;

const std::string kApi = "/api/halvo/native/v1";

class NotificationDeliveryTest : public test::PushCoordinatorIntegrationFixture {
 protected:
  NotificationDeliveryTest() {
    // Every test in this fixture gets a {"ok":true} JSON answer for POSTs to the devices endpoint,
    // so calls there succeed without a per-test route.
    halvo.route("POST", kApi + "/devices", {Answer().contentType("application/json").body(R"({"ok":true})")});
  }

  // The coordinator answers the notification layer and opens targets into `opened`.
  void becomeDelegate() {
    center->setDelegate(coordinator);
    coordinator->openTarget = [this](const std::string& kind, const std::string& id) { opened.emplace_back(kind, id); };
  }

  // Matches on the exact path only, ignoring method and query, so callers check the method
  // themselves as the tap test does.
  std::vector<StandInServer::RecordedRequest> requestsTo(const std::string& path) {
    std::vector<StandInServer::RecordedRequest> found;
    for (auto& request : halvo.requests()) {
      if (request.path == path) found.push_back(std::move(request));
    }
    return found;
  }

  // Filled in call order by the openTarget hook set in becomeDelegate; empty until the coordinator
  // opens something.
  std::vector<Opened> opened;
};

TEST_F(NotificationDeliveryTest, ATapOnARemoteNotificationIsResolvedOnceAndOpensTheResolvedTarget) {
  signIn();
  becomeDelegate();
  std::vector<std::string> tokens;
  coordinator->onActivationToken = [&tokens](const std::string& token) { tokens.push_back(token); };
  const Uuid delivery = Uuid::random();
  // The route uses the lowercase form of the id while the payload carries the uppercase form, so
  // the test only passes if the coordinator lowercases the delivery id before building the resolve
  // URL.
  const std::string resolvePath = kApi + "/deliveries/" + delivery.lowerString() + "/resolve";
  halvo.route("POST", resolvePath,
              {Answer().contentType("application/json").body(
                  json{{"account", account.toJson()}, {"target", {{"kind", "message"}, {"id", "m-42"}}}}.dump())});

  push->registerForRemoteNotifications();
  waitFor([this] { return push->isRegistered(); });
  // expiresAt is one hour past the executor clock's current time (3,600,000 ms), so the payload is
  // still valid when the tap is handled.
  const json payload{{"aps", {{"alert", {{"title", "Ada Lovelace"}, {"body", "Lunch at noon?"}}}}},
                     {"deliveryId", delivery.upperString()},
                     {"account", account.toJson()},
                     {"expiresAt", executor.clock().nowMilliseconds() + 3'600'000}};
  ASSERT_EQ(push->deliver(payload.dump()), std::nullopt);
  waitFor([this] { return center->deliveredNotifications().size() == 1; });
  const auto shown = server->notifyRecords();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["summary"], "Ada Lovelace");

  // Simulates the user activating the shown notification's default action with activation token
  // "token-7". The coordinator must pass the token to onActivationToken and resolve the delivery
  // before opening the target.
  server->invoke(shown[0]["id"].get<std::uint32_t>(), "default", "token-7");
  waitFor([this] { return !opened.empty(); });

  EXPECT_EQ(opened, (std::vector<Opened>{{"message", "m-42"}}));
  EXPECT_EQ(tokens, std::vector<std::string>{"token-7"});
  const auto resolves = requestsTo(resolvePath);
  ASSERT_EQ(resolves.size(), 1u);
  EXPECT_EQ(resolves[0].method, "POST");
  // The resolve call sends an empty JSON object and relies on the signed-in session's bearer token
  // and identity header for context.
  EXPECT_EQ(resolves[0].body, "{}");
  EXPECT_EQ(resolves[0].header("Authorization"), "Bearer at_" + std::string(40, 't'));
  EXPECT_EQ(resolves[0].header("X-Halvo-Identity"), R"({"id":"user-1","workspaceId":"workspace-1"})");
  // Neither casing of the delivery id may appear in the logs.
  EXPECT_TRUE(test::logsMentioning(delivery.lowerString()).empty());
  EXPECT_TRUE(test::logsMentioning(delivery.upperString()).empty());
}

TEST_F(NotificationDeliveryTest, SendingTheTestNotificationTwiceLeavesOneNotification) {
  signIn();
  becomeDelegate();
  // Halvo is in front and showing its page: the test notification is still presented.
  center->setApplicationActive([] { return true; });
  coordinator->isShowingHalvo = [] { return true; };

  for (int i = 0; i < 2; ++i) {
    // Each send must finish within kHangLimit on the executor's loop.
    auto outcome = test::runOnLoop(executor, coordinator->sendTestNotification(), test::kHangLimit);
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(coordinator->testStatus.get(),
              "Test sent. Check for the Halvo alert; Focus and system settings control its presentation.");
  }

  const auto records = server->notifyRecords();
  ASSERT_EQ(records.size(), 2u);
  // The first notify has no replaces_id. The second passes the first id and receives that same id
  // back, so the service updates one notification instead of adding a second. The delivered list
  // on the next lines confirms that only one remains, under the fixed identifier.
  EXPECT_EQ(records[0]["replaces_id"], 0);
  EXPECT_EQ(records[1]["replaces_id"], records[0]["id"]);
  EXPECT_EQ(records[1]["id"], records[0]["id"]);
  for (const json& record : records) {
    EXPECT_EQ(record["summary"], "Vantrel Halvo notification test");
    EXPECT_TRUE(record["body"].get<std::string>().starts_with("Local test sent at "));
    EXPECT_EQ(record["hints"]["sound-name"], "message-new-instant");
  }
  ASSERT_EQ(center->deliveredNotifications().size(), 1u);
  EXPECT_EQ(center->deliveredNotifications()[0].request.identifier, "halvo-notification-test");

  // The snapshot does not count it as an incoming alert.
  auto snapshot = test::runOnLoop(executor, coordinator->refreshDeliverySnapshot(), test::kHangLimit);
  // The refresh runs while the test notification is still delivered, so the receipt status shows
  // it is excluded from the incoming-alert count.
  ASSERT_TRUE(snapshot.succeeded());
  EXPECT_EQ(coordinator->receiptStatus.get(),
            "The notification list currently has no incoming message alerts from Halvo.");
  EXPECT_EQ(coordinator->presentationStatus.get(), "Banners enabled.");
}

TEST_F(NotificationDeliveryTest, ALocalAlertShowsThePreviewImageFromAFilePrivateToTheApplication) {
  const auto store = std::make_shared<const NotificationPreviewContext::Store>(
      keychain, NotificationPreviewContext::Store::Configuration::fromBundle(bundle), executor.clock());
  // The renewal store and the image folder read the environment for as long as the process runs.
  static const ProcessEnvironment environment;
  const auto renewal = InstallationRenewalClient::make(
      std::make_shared<InstallationRenewalStore>(*keychain, environment,
                                                 InstallationRenewalStore::Configuration::fromBundle(bundle)),
      *transportFactory);
  signIn(PushCoordinator::Previews::stored(
      store, renewal, transportFactory, std::make_shared<PixbufThumbnailer>(executor.context()),
      []() { return NotificationPreview::Image::programFolder(environment, "com.vantrel.Halvo"); },
      executor.clock()));
  // The preview store needs a saved session before the alert is posted. The load assertion guards
  // against a silent save failure that would make the preview fetch go unauthenticated.
  store->save(aSession(), std::nullopt);
  ASSERT_TRUE(store->load());

  const Uuid message = Uuid::random();
  // The canned preview sends a 160×120 uncompressed PNG as base64. Its title carries a " · Halvo"
  // suffix that must be gone from the shown summary.
  const json preview{{"account", account.toJson()},
                     {"deliveryId", Uuid::random().upperString()},
                     {"target", {{"kind", "message"}, {"id", message.upperString()}}},
                     {"title", "Ada Lovelace \u00B7 Halvo"},
                     {"body", "Lunch at noon?"},
                     {"image", {{"mimeType", "image/png"}, {"data", test::base64(test::uncompressedPng(160, 120))}}}};
  const std::string previewPath = kApi + "/messages/" + message.lowerString() + "/notification-preview";
  halvo.route("POST", previewPath, {Answer().contentType("application/json").body(preview.dump())});

  // The page's own title and body are passed here, but the shown text comes from the fetched
  // preview, so the alert waits on the preview request.
  coordinator->postLocalAlert("Page title", "Page body", NativeOpenTarget{"message", message.upperString()});
  waitFor([this] { return center->deliveredNotifications().size() == 1; });

  const auto records = server->notifyRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["summary"], "Ada Lovelace");
  EXPECT_EQ(records[0]["body"], "Lunch at noon?");
  const std::string uri = records[0]["hints"]["image-path"].get<std::string>();
  ASSERT_TRUE(uri.starts_with("file://"));
  const fs::path image = uri.substr(7);
  const fs::path folder = fs::path(*environment.get("XDG_RUNTIME_DIR")) / "com.vantrel.Halvo" / "tmp" /
                          "HalvoNotificationPreviews";
  EXPECT_EQ(image.parent_path(), folder);
  std::ifstream file(image, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The stored file starts with different signature bytes from the PNG that was sent, so it is not
  // a raw copy of the received image data.
  EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");

  // Readable by this user only, in folders that only this user can enter.
  struct stat info {};
  // lstat does not follow symlinks, so S_ISREG also fails if the path is a symlink.
  ASSERT_EQ(lstat(image.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, getuid());
  // Checks the preview folder and the two directories above it up to the runtime directory, each
  // requiring mode 0700.
  for (const fs::path& private_folder : {folder, folder.parent_path(), folder.parent_path().parent_path()}) {
    SCOPED_TRACE(private_folder.string());
    ASSERT_EQ(lstat(private_folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }

  const auto asked = requestsTo(previewPath);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer at_" + std::string(40, 't'));
}

TEST_F(NotificationDeliveryTest, PageTextOfAnyLengthOrContentReachesTheServiceAsText) {
  signIn();
  // One base letter followed by 100,000 combining acute accents forms a single very long
  // user-perceived character. The case using it expects it to pass through whole, not cut.
  std::string marks = "e";
  for (int i = 0; i < 100'000; ++i) marks += "\u0301";
  // Each case gives the page title and body and the expected summary and body as seen by the
  // service. The summary escapes no markup, while the body escapes markup into entities, including
  // already-escaped text. Long text is cut to 120 summary and 240 body characters. Invalid UTF-8
  // bytes and a NUL in the title become U+FFFD. In the body, newline and tab stay as they are and
  // ESC becomes a numeric character reference.
  const struct {
    const char* name;
    std::string title;
    std::string body;
    std::string summary;
    std::string shownBody;
  } cases[] = {
      {"markup", "<b>Ada</b> & co", "<i>hi</i> & <a href='x'>\"link\"</a>", "<b>Ada</b> & co",
       "&lt;i&gt;hi&lt;/i&gt; &amp; &lt;a href=&apos;x&apos;&gt;&quot;link&quot;&lt;/a&gt;"},
      {"entities stay text", "&amp;", "&lt;b&gt;", "&amp;", "&amp;lt;b&amp;gt;"},
      {"long text", std::string(100'000, 't'), std::string(1'000'000, 'b'), std::string(120, 't'),
       std::string(240, 'b')},
      {"one very long character", marks, marks, marks, marks},
      {"not UTF-8", "Ada\xFF", "\xC3\x28", "Ada\uFFFD", "\uFFFD("},
      {"NUL and control characters", std::string("A\0B", 3), "line 1\nline 2\t\x1B", "A\uFFFDB",
       "line 1\nline 2\t&#x1b;"},
      {"empty", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting deliveries before each post lets every case wait for its own notification and read
    // the newest record with back().
    const std::size_t before = center->deliveredNotifications().size();
    coordinator->postLocalAlert(c.title, c.body, std::nullopt);
    waitFor([this, before] { return center->deliveredNotifications().size() == before + 1; });

    const auto records = server->notifyRecords();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back()["summary"], c.summary);
    EXPECT_EQ(records.back()["body"], c.shownBody);
  }
}

}  // namespace
}  // namespace halvo
