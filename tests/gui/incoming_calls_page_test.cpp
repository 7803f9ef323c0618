// Incoming calls through a real WebKit page against the stand-in web application: the bootstrap
// and avatar page scripts as the view adapter runs them, then the poller driving the panel on
// screen with the caller's picture fetched by the page and decoded by gdk-pixbuf. Runs under
// tests/harness/test-session.sh --tls --display; each test is its own process.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/calls/halvo_incoming_call_panel.h"
#include "app/calls/halvo_incoming_call_panel_gtk.h"
#include "app/calls/halvo_incoming_calls.h"
#include "base/base64.h"
#include "base/clock.h"
#include "platform/linux/pixbuf_picture_decoder.h"
#include "support/gif_bytes.h"
#include "support/incoming_call_panel_probe_gtk.h"
#include "support/png_files.h"
#include "support/stand_in_calls.h"
#include "support/stand_in_page_test_gtk.h"
#include "support/stand_in_web_app.h"
#include "support/web_view_window_gtk.h"

namespace halvo {
namespace {

using nlohmann::json;
using test::Colour;
using test::drawnPixel;
using test::findNamed;
using test::labelText;
using test::panelWindow;
using test::StandInCalls;
using test::waitUntil;

// Who signs in to the stand-in by default.
const HalvoIdentity kUser{"user-1", "workspace-1"};

// 119 letters and a face: the bootstrap script cuts names to 120 code units, which splits the
// face's surrogate pair, and the half that is left reaches native code as U+FFFD.
const std::string kCutName = std::string(119, 'x') + "\xF0\x9F\x98\x80";
const std::string kCutNameAsShown = std::string(119, 'x') + "\xEF\xBF\xBD";

struct Rgb {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
};

// A PNG of one colour, made byte by byte.
std::string solidPng(std::uint32_t width, std::uint32_t height, Rgb colour, const std::string& before = "") {
  return test::pngFile(width, height, 8, 2, [width, colour](std::uint32_t) {
    std::string row;
    for (std::uint32_t x = 0; x < width; ++x) {
      row += {static_cast<char>(colour.red), static_cast<char>(colour.green), static_cast<char>(colour.blue)};
    }
    return row;
  }, before);
}

// An image of one colour in `type` ("jpeg", "webp"), written by gdk-pixbuf's own savers.
std::string solidImage(const char* type, int width, int height, Rgb colour) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, (static_cast<guint32>(colour.red) << 24) | (static_cast<guint32>(colour.green) << 16) |
                              (static_cast<guint32>(colour.blue) << 8) | 0xFF);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, &error, "quality", "95", nullptr);
  g_object_unref(pixbuf);
  EXPECT_TRUE(saved) << type << ": " << (error ? error->message : "");
  if (error != nullptr) g_error_free(error);
  std::string bytes(buffer != nullptr ? buffer : "", size);
  g_free(buffer);
  return bytes;
}

// Passes every picture on to gdk-pixbuf and counts them: a picture refused before decoding never
// reaches a decoder at all.
class CountingDecoder final : public PictureDecoder {
 public:
  explicit CountingDecoder(std::shared_ptr<PictureDecoder> inner) : inner_(std::move(inner)) {}

  int decodings = 0;

  Task<std::optional<Picture>> decode(std::string bytes, Request request) override {
    ++decodings;
    return inner_->decode(std::move(bytes), request);
  }

 private:
  std::shared_ptr<PictureDecoder> inner_;
};

// The panel's picture loader, as the application wires it to the poller, noting what each load
// gave so that a test knows when a load that yields nothing is over.
Task<std::optional<Picture>> loadAndNote(std::weak_ptr<HalvoIncomingCalls> weakCalls, HalvoIncomingCall call,
                                         std::shared_ptr<std::map<std::string, bool>> loaded) {
  std::optional<Picture> picture;
  if (const auto calls = weakCalls.lock()) {
    auto loading = calls->avatar(call);
    picture = co_await std::move(loading);
  }
  (*loaded)[call.roomId] = picture.has_value();
  co_return picture;
}

double nowMilliseconds() { return std::floor(SystemClock().nowMilliseconds()); }

// A one-to-one call from `caller`, ringing for a second, in an unmuted direct channel of its own.
struct Ringing {
  json call;
  json channel;
};

Ringing ringingFrom(const std::string& room, const std::string& caller, double startedAt) {
  return {json{{"id", room}, {"channelId", "dm-" + room}, {"callerId", caller}, {"participants", 1},
               {"startedAt", startedAt}},
          json{{"id", "dm-" + room}, {"kind", "dm"}, {"muted", false}, {"members", json::array({kUser.id, caller})}}};
}

class IncomingCallsPageTest : public test::SignedInStandInPageTest {
 protected:
  void SetUp() override {
    SignedInStandInPageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    stand.emplace(*app);
  }

  void TearDown() override {
    calls.reset();
    panel.reset();
    SignedInStandInPageTest::TearDown();
  }

  Outcome<json> bootstrap() { return window->call(std::string(HalvoIncomingCalls::bootstrapScript()), {{"identity", kUser.toJson()}}); }

  Outcome<json> avatarScript(const std::string& path) {
    return window->call(std::string(HalvoIncomingCalls::avatarScript()), {{"identity", kUser.toJson()}, {"path", path}});
  }

  // The poller on the real page and the panel on screen, wired as the application wires them:
  // the panel shows the poller's current call and loads its picture through the poller, and
  // both of its buttons end in a dismissal.
  void makePollerAndPanel() {
    panel = HalvoIncomingCallPanel::make(executor, std::make_shared<GtkIncomingCallPanelHost>());
    std::weak_ptr<HalvoIncomingCallPanel> weakPanel = panel;
    std::weak_ptr<WebKitWebViewAdapter> weakView = window->view;
    calls = HalvoIncomingCalls::make(
        executor, []() { return std::optional<HalvoIdentity>(kUser); },
        [weakView]() -> std::shared_ptr<SessionPage> { return weakView.lock(); },
        [weakPanel](const HalvoIncomingCall& call) {
          if (const auto shown = weakPanel.lock()) shown->show(call);
        },
        [weakPanel]() {
          if (const auto shown = weakPanel.lock()) shown->hide();
        },
        {nullptr, decoder});
    std::weak_ptr<HalvoIncomingCalls> weakCalls = calls;
    panel->loadAvatar = [weakCalls, loaded = loaded](HalvoIncomingCall call) {
      return loadAndNote(weakCalls, std::move(call), loaded);
    };
    panel->onOpen = [this, weakCalls](const HalvoIncomingCall& call) {
      opened.push_back(call.roomId);
      if (const auto poller = weakCalls.lock()) poller->dismiss(call);
    };
    panel->onDismiss = [weakCalls](const HalvoIncomingCall& call) {
      if (const auto poller = weakCalls.lock()) poller->dismiss(call);
    };
  }

  // Polls once and waits until the bootstrap's answer has landed.
  void pollAndWait() {
    const std::size_t before = stand->requests().size();
    calls->poll();
    ASSERT_TRUE(waitUntil([&] { return !calls->isBusy() && stand->requests().size() > before; }));
  }

  bool panelShows(const std::string& room) const {
    return panelWindow() != nullptr && panel->call() && panel->call()->roomId == room;
  }

  std::optional<StandInCalls> stand;
  std::shared_ptr<CountingDecoder> decoder =
      std::make_shared<CountingDecoder>(std::make_shared<PixbufPictureDecoder>(executor.context()));
  std::shared_ptr<std::map<std::string, bool>> loaded = std::make_shared<std::map<std::string, bool>>();
  std::vector<std::string> opened;
  std::shared_ptr<HalvoIncomingCallPanel> panel;
  std::shared_ptr<HalvoIncomingCalls> calls;
};

TEST_F(IncomingCallsPageTest, BootstrapScriptListsTheCallsRingingForTheUserWithThePagesCookiesAndStorage) {
  const double now = nowMilliseconds();
  const Ringing fromAda = ringingFrom("room-a", "ada", now - 5'000);
  const Ringing fromBob = ringingFrom("room-b", "team/bob", now - 2'000);
  const Ringing fromGhost = ringingFrom("room-c", "ghost", now - 3'000);
  const Ringing dismissedInPage = ringingFrom("room-d", "ada", now - 1'500);
  Ringing muted = ringingFrom("room-m", "ada", now - 1'000);
  muted.channel["muted"] = true;
  Ringing group = ringingFrom("room-g", "ada", now - 1'000);
  group.call["participants"] = 2;
  stand->ring(json::array({fromAda.call, fromBob.call, fromGhost.call, dismissedInPage.call, muted.call, group.call}),
              json::array({fromAda.channel, fromBob.channel, fromGhost.channel, dismissedInPage.channel,
                           muted.channel, group.channel}),
              json::array({{{"id", "ada"}, {"name", "Ada Byron"}, {"avatar", {{"updatedAt", 7}}}},
                           {{"id", "team/bob"}, {"name", kCutName}, {"avatar", {{"updatedAt", 0}}}}}));
  // The user dismissed room-d in the web application itself.
  ASSERT_TRUE(window
                  ->call("window.__standIn.dismissCallPreview(item);",
                         {{"item", {{"id", "room-d"}, {"startedAt", now - 1'500}, {"expiresAt", now + 58'500}}}})
                  .succeeded());

  const auto answer = bootstrap();
  ASSERT_TRUE(answer.succeeded());
  const json expected = {
      {"account", kUser.toJson()},
      {"calls",
       {{{"roomId", "room-b"}, {"channelId", "dm-room-b"}, {"startedAt", now - 2'000}, {"expiresAt", now + 58'000},
         {"callerName", kCutNameAsShown}, {"callerAvatarPath", "/api/halvo/members/team%2Fbob/avatar?v=0"}},
        {{"roomId", "room-c"}, {"channelId", "dm-room-c"}, {"startedAt", now - 3'000}, {"expiresAt", now + 57'000},
         {"callerName", "Your teammate"}, {"callerAvatarPath", nullptr}},
        {{"roomId", "room-a"}, {"channelId", "dm-room-a"}, {"startedAt", now - 5'000}, {"expiresAt", now + 55'000},
         {"callerName", "Ada Byron"}, {"callerAvatarPath", "/api/halvo/members/ada/avatar?v=7"}}}},
  };
  EXPECT_EQ(*answer.value, expected);

  // One request, with the session cookie and the user named in its header.
  const auto requests = stand->requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].path, "/api/halvo/bootstrap");
  EXPECT_TRUE(requests[0].sessionCookie);
  ASSERT_TRUE(requests[0].identityHeader);
  EXPECT_EQ(json::parse(*requests[0].identityHeader), kUser.toJson());
  EXPECT_EQ(requests[0].status, 200);

  // The page was asked who is signed in before and after the request, and its list of dismissed
  // previews was read under the user's own key.
  const auto pageCalls = window->call("return window.__standIn.calls.map((c) => [c.name, c.args]);");
  ASSERT_TRUE(pageCalls.succeeded());
  EXPECT_EQ(*pageCalls.value,
            json::parse(R"([["__halvoNativeNotificationPolicy", []], ["__halvoNativeNotificationPolicy", []],
                            ["localStorage.getItem", ["halvo.notifications.[\"workspace-1\",\"user-1\"].call-previews"]]])"));
}

TEST_F(IncomingCallsPageTest, BothScriptsAnswerNullWithoutARequestUnlessThePageIsSignedInToTheSameUser) {
  stand->setAvatar("ada", "image/png", solidPng(8, 8, {255, 0, 0}));
  const struct {
    const char* name;
    const char* prepare;
  } cases[] = {
      {"signed in to another user", "window.__standIn.session.identity = {id: 'user-2', workspaceId: 'workspace-1'};"},
      {"signed in to another workspace", "window.__standIn.session.identity = {id: 'user-1', workspaceId: 'w-2'};"},
      {"signed out", "window.__standIn.session = null;"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(window->loadAndWait(app->url("/")));
    ASSERT_TRUE(window->call(c.prepare).succeeded()) << c.name;
    const auto listed = bootstrap();
    ASSERT_TRUE(listed.succeeded()) << c.name;
    EXPECT_EQ(*listed.value, nullptr) << c.name;
    const auto picture = avatarScript("/api/halvo/members/ada/avatar?v=1");
    ASSERT_TRUE(picture.succeeded()) << c.name;
    EXPECT_EQ(*picture.value, nullptr) << c.name;
  }
  EXPECT_TRUE(stand->requests().empty());
}

TEST_F(IncomingCallsPageTest, AvatarScriptCarriesEveryByteOfThePictureAndOnlyImageTypesItTakes) {
  std::string bytes;
  for (int i = 0; i < 20'000; ++i) bytes += static_cast<char>((i * 7 + i / 256) % 256);
  stand->setAvatar("team/bob", "image/png", bytes);
  stand->setAvatar("ada", "image/gif", test::uniformGif(8, 8, 8, 8));

  const auto picture = avatarScript("/api/halvo/members/team%2Fbob/avatar?v=0");
  ASSERT_TRUE(picture.succeeded());
  ASSERT_TRUE(picture.value->is_object());
  EXPECT_EQ(picture.value->at("account"), kUser.toJson());
  EXPECT_EQ(decodeStrictBase64(picture.value->at("image").get<std::string>()), bytes);

  const auto gif = avatarScript("/api/halvo/members/ada/avatar?v=0");
  ASSERT_TRUE(gif.succeeded());
  EXPECT_EQ(*gif.value, nullptr);

  const auto requests = stand->requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].path, "/api/halvo/members/team%2Fbob/avatar?v=0");
  EXPECT_TRUE(requests[0].sessionCookie);
  EXPECT_EQ(requests[0].status, 200);
}

TEST_F(IncomingCallsPageTest, PollerOffersTheRingingCallInThePanelWithThePictureThePageFetched) {
  const Ringing ringing = ringingFrom("room-1", "bob smith", nowMilliseconds() - 1'000);
  stand->ring(json::array({ringing.call}), json::array({ringing.channel}),
              json::array({{{"id", "bob smith"}, {"name", kCutName}, {"avatar", {{"updatedAt", 3}}}}}));
  stand->setAvatar("bob smith", "image/png", solidPng(96, 96, {255, 0, 0}));
  makePollerAndPanel();

  calls->start();
  ASSERT_TRUE(waitUntil([&] { return panelShows("room-1"); }));
  GtkWidget* shown = panelWindow();
  EXPECT_EQ(labelText(findNamed(shown, "caller-name")), kCutNameAsShown);
  EXPECT_EQ(calls->current()->callerAvatarPath, "/api/halvo/members/bob%20smith/avatar?v=3");

  // The picture replaces the initials, drawn in its circle.
  GtkWidget* initials = findNamed(shown, "initials");
  ASSERT_TRUE(waitUntil([&] { return !gtk_widget_get_visible(initials); }));
  const Colour drawn = drawnPixel(findNamed(shown, "avatar"), 32, 32);
  EXPECT_GT(drawn.red, 0.95);
  EXPECT_LT(drawn.green, 0.05);
  EXPECT_NEAR(drawn.alpha, 1.0, 0.01);
  EXPECT_EQ(decoder->decodings, 1);

  // "Open call" accepts it: the panel goes, and the page's answer, which still lists the call,
  // does not bring it back.
  gtk_button_clicked(GTK_BUTTON(findNamed(shown, "open-call")));
  EXPECT_EQ(opened, std::vector<std::string>{"room-1"});
  EXPECT_EQ(panelWindow(), nullptr);
  EXPECT_FALSE(calls->current());
  pollAndWait();
  EXPECT_FALSE(calls->current());
  EXPECT_EQ(panelWindow(), nullptr);
  calls->invalidateTimer();
}

TEST_F(IncomingCallsPageTest, OnlyAStillWholePngJpegOrWebpIsDrawnAndNoDecoderSeesAnythingElse) {
  const std::string redPng = solidPng(96, 96, {255, 0, 0});
  const struct {
    const char* name;
    const char* contentType;
    std::string bytes;
    // The colour the picture is drawn in; none when the initials must stay.
    std::optional<Rgb> drawn;
    // The page's btoa breaks its base64 into lines, as a page's own helpers may.
    bool wrappedBase64 = false;
    // The caller's member id holds a slash: the page encodes it in the path, but the path checked
    // natively is the decoded one, so the picture is not even asked for.
    bool slashInMemberId = false;
  } cases[] = {
      {"PNG", "image/png", redPng, Rgb{255, 0, 0}},
      {"JPEG", "image/jpeg", solidImage("jpeg", 80, 60, {0, 200, 0}), Rgb{0, 200, 0}},
      {"WebP", "image/webp", solidImage("webp", 70, 50, {0, 0, 255}), Rgb{0, 0, 255}},
      {"GIF, which the page does not take", "image/gif", test::uniformGif(16, 16, 16, 16), std::nullopt},
      {"GIF sent as a PNG", "image/png", test::uniformGif(16, 16, 16, 16), std::nullopt},
      {"animated WebP", "image/webp", test::fixtureImage("animated.webp"), std::nullopt},
      {"animated PNG", "image/png", solidPng(32, 32, {255, 0, 0}, test::twoFrameAnimationControl()), std::nullopt},
      {"PNG 4,097 pixels wide", "image/png", solidPng(4'097, 1, {255, 0, 0}), std::nullopt},
      {"PNG cut off halfway", "image/png", redPng.substr(0, redPng.size() / 2), std::nullopt},
      {"base64 that is not strict", "image/png", redPng, std::nullopt, true},
      {"member id holding a slash", "image/png", redPng, std::nullopt, false, true},
  };
  makePollerAndPanel();
  int room = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string roomId = "room-" + std::to_string(++room);
    const std::string member = (c.slashInMemberId ? "team/member-" : "member-") + std::to_string(room);
    const Ringing ringing = ringingFrom(roomId, member, nowMilliseconds() - 1'000);
    stand->ring(json::array({ringing.call}), json::array({ringing.channel}),
                json::array({{{"id", member}, {"name", "Ada Byron"}, {"avatar", {{"updatedAt", 1}}}}}));
    stand->setAvatar(member, c.contentType, c.bytes);
    if (c.wrappedBase64) {
      ASSERT_TRUE(window->call("const plain = window.btoa;"
                               " window.btoa = (text) => plain(text).replace(/(.{76})/g, '$1\\r\\n');")
                      .succeeded());
    }
    const int decodingsBefore = decoder->decodings;
    const std::size_t requestsBefore = stand->requests().size();

    pollAndWait();
    ASSERT_TRUE(waitUntil([&] { return panelShows(roomId) && loaded->contains(roomId); }));
    GtkWidget* shown = panelWindow();
    GtkWidget* initials = findNamed(shown, "initials");
    if (c.drawn) {
      EXPECT_TRUE(loaded->at(roomId));
      EXPECT_EQ(decoder->decodings, decodingsBefore + 1);
      ASSERT_TRUE(waitUntil([&] { return !gtk_widget_get_visible(initials); }));
      const Colour drawn = drawnPixel(findNamed(shown, "avatar"), 32, 32);
      EXPECT_NEAR(drawn.red, c.drawn->red / 255.0, 0.1);
      EXPECT_NEAR(drawn.green, c.drawn->green / 255.0, 0.1);
      EXPECT_NEAR(drawn.blue, c.drawn->blue / 255.0, 0.1);
    } else {
      EXPECT_FALSE(loaded->at(roomId));
      EXPECT_EQ(decoder->decodings, decodingsBefore);
      // The bootstrap, and the picture's request unless its path was refused.
      EXPECT_EQ(stand->requests().size(), requestsBefore + (c.slashInMemberId ? 1 : 2));
      test::drain(executor.context());
      EXPECT_TRUE(gtk_widget_get_visible(initials));
      EXPECT_EQ(labelText(initials), "AB");
    }
  }
}

}  // namespace
}  // namespace halvo
