/*
 * Tests the line protocol between the host and the notification service, then the HostConnection
 * that drives a NotificationService through it. HostProtocol::parseLine turns one input line into
 * a Request, a TimeWillExpire or nothing, and deliverLine writes the answer line. LineSplitter
 * cuts a byte stream into lines across reads. The connection fixture wires a real service to a
 * ManualExecutor with a preview fetch that never answers in time. Each request therefore ends by
 * its deadline, a time-out message or the next request, and the tests watch only the lines written
 * and the finish callback.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/manual_executor.h"
#include "base/sleep.h"
#include "notification-service/host_connection.h"
#include "notification-service/host_protocol.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using Request = HostProtocol::Request;

// A request keeps its id as raw JSON text, quotes included, and its content both parsed and as the
// exact text it came in. Members other than type, id and content are ignored.
TEST(HostProtocolParse, ReadsRequestsAndTimeOuts) {
  const auto request =
      HostProtocol::parseLine(R"({"type":"request","id":"n-1","content":{"title":"T","extra":[1]},"more":true})");
  ASSERT_TRUE(request && std::holds_alternative<Request>(*request));
  EXPECT_EQ(std::get<Request>(*request).idText, R"("n-1")");
  EXPECT_EQ(std::get<Request>(*request).content, nlohmann::json::parse(R"({"title":"T","extra":[1]})"));
  EXPECT_EQ(std::get<Request>(*request).contentText, R"({"title":"T","extra":[1]})");

  // A time-out message needs nothing but its type; an id on it is ignored.
  const auto expire = HostProtocol::parseLine(R"({"type":"timeWillExpire","id":"ignored"})");
  ASSERT_TRUE(expire);
  EXPECT_TRUE(std::holds_alternative<HostProtocol::TimeWillExpire>(*expire));
}

// Each line breaks one rule: not JSON, not an object, or type missing, unknown, differently cased
// or not a string. Others have an id that is missing, null or not a string, content that is
// missing or not an object, or a byte that is invalid UTF-8. The rest break the JSON grammar,
// carry trailing data after the object, or open 100,000 arrays and close one fewer.
TEST(HostProtocolParse, IgnoresWhatIsNotAMessage) {
  const std::string lines[] = {
      "",
      "not json",
      R"({"type":"request","id":"n-1","content":{})",
      R"(["request"])",
      R"({"id":"n-1","content":{}})",
      R"({"type":"deliver","id":"n-1","content":{}})",
      R"({"type":"Request","id":"n-1","content":{}})",
      R"({"type":7,"id":"n-1","content":{}})",
      R"({"type":"request","content":{}})",
      R"({"type":"request","id":7,"content":{}})",
      R"({"type":"request","id":null,"content":{}})",
      R"({"type":"request","id":"n-1"})",
      R"({"type":"request","id":"n-1","content":[]})",
      R"({"type":"request","id":"n-1","content":"{}"})",
      "{\"type\":\"request\",\"id\":\"\xFF\",\"content\":{}}",
      // Not JSON by its grammar, whatever a lenient reader might make of it.
      R"({"type":"request","id":"n-1","content":{"a":01}})",
      R"({"type":"request","id":"n-1","content":{"a":1.}})",
      R"({"type":"request","id":"n-1","content":{"a":.5}})",
      R"({"type":"request","id":"n-1","content":{"a":+1}})",
      R"({"type":"request","id":"n-1","content":{"a":1e}})",
      R"({"type":"request","id":"n-1","content":{"a":"\x41"}})",
      R"({"type":"request","id":"n-1","content":{"a":"\u12"}})",
      R"({"type":"request","id":"n-1","content":{"a":[1,]}})",
      R"({"type":"request","id":"n-1","content":{"a":1,}})",
      R"({"type":"request","id":"n-1","content":{"a" 1}})",
      R"({"type":"request","id":"n-1","content":{"a":tru}})",
      R"({"type":"request","id":"n-1","content":{"a":[}]}})",
      "{\"type\":\"request\",\"id\":\"n-1\",\"content\":{\"a\":\"tab\there\"}}",
      R"({"type":"request","id":"n-1","content":{}} {})",
      std::string(R"({"type":"request","id":"n-1","content":{"a":)") + std::string(100'000, '[') + "1" +
          std::string(99'999, ']') + "}}",
      // A type that is not a known one, even when it cannot be read.
      R"({"type":"\ud83d","id":"n-1","content":{}})",
  };
  for (const std::string& line : lines) {
    EXPECT_FALSE(HostProtocol::parseLine(line)) << line.substr(0, 200);
  }
}

// Valid JSON that the service's own reader refuses: each must still be a request, its content
// kept as it came.
std::vector<std::pair<std::string, std::string>> unreadableContents() {
  // Wraps sixty-five nested objects inside userInfo, just over the depth the service's reader
  // takes.
  std::string deep = R"({"userInfo":)";
  for (int i = 0; i < 65; ++i) deep += R"({"a":)";
  deep += "1";
  deep += std::string(65, '}') + "}";
  return {
      {"nesting 65 levels deep", deep},
      {"nesting 100,000 levels deep", R"({"a":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}"},
      {"a number beyond a double's range", R"({"title":"T","n":1e400})"},
      {"a negative number beyond it", R"({"n":-1E+400,"body":"B"})"},
      {"a lone high surrogate", R"({"title":"\ud83d"})"},
      {"a lone low surrogate", R"({"body":"x\uDC00y"})"},
      {"a lone surrogate in a member's name", R"({"\ud83d":1})"},
      {"spaces and tabs between the tokens", "{ \"n\" :\t1e999 , \"a\" : [ ] }"},
  };
}

// Each content must still parse as a request with its id intact, content left empty, and
// contentText byte for byte as given, so the connection can answer with it unread.
TEST(HostProtocolParse, KeepsAContentItsReaderRefusesAsItCame) {
  for (const auto& [name, content] : unreadableContents()) {
    const std::string line = R"({"type":"request","id":"n-1","content":)" + content + "}";
    const auto message = HostProtocol::parseLine(line);
    ASSERT_TRUE(message && std::holds_alternative<Request>(*message)) << name;
    const Request& request = std::get<Request>(*message);
    EXPECT_EQ(request.idText, R"("n-1")") << name;
    EXPECT_EQ(request.content, std::nullopt) << name;
    EXPECT_EQ(request.contentText, content) << name;
  }

  // The id is echoed as it came, escapes and all, even one the reader would refuse.
  const auto escaped = HostProtocol::parseLine(R"({"id" : "n\/1\ud83d", "content":{"title":"T"},"type":"request"})");
  ASSERT_TRUE(escaped && std::holds_alternative<Request>(*escaped));
  EXPECT_EQ(std::get<Request>(*escaped).idText, R"("n\/1\ud83d")");
  EXPECT_EQ(std::get<Request>(*escaped).content, nlohmann::json::parse(R"({"title":"T"})"));

  // Of a member given twice the last counts, as for the reader.
  const auto twice = HostProtocol::parseLine(R"({"type":"request","id":"a","id":"b","content":[],"content":{}})");
  ASSERT_TRUE(twice && std::holds_alternative<Request>(*twice));
  EXPECT_EQ(std::get<Request>(*twice).idText, R"("b")");
  EXPECT_EQ(std::get<Request>(*twice).contentText, "{}");
}

// The line is compact, with the content's members in sorted key order (custom before title). The
// middle dot stays raw UTF-8 while inner quotes are escaped, the id text is inserted as given, and
// a single line feed ends the line.
TEST(HostProtocolDeliver, WritesOneLineInTheDocumentedShape) {
  const nlohmann::json content = nlohmann::json::parse(R"({"title":"Ada \u00B7 \"x\"","custom":{"n":1.5}})");
  EXPECT_EQ(HostProtocol::deliverLine(R"("n-1")", content),
            "{\"type\":\"deliver\",\"id\":\"n-1\",\"content\":{\"custom\":{\"n\":1.5},\"title\":\"Ada \u00B7 "
            "\\\"x\\\"\"}}\n");
  // A line feed inside a value never ends the line early.
  const std::string line = HostProtocol::deliverLine(R"("a\nb")", nlohmann::json{{"body", "one\ntwo"}});
  // The only line feed is the final byte: the id's \n is escape text already, and the body's real
  // line feed is written as an escape.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

// Unfinished bytes are kept between feeds: "tw" waits for "o\n", and an empty line comes back as
// an empty string. finish() hands over the unterminated rest only once.
TEST(HostProtocolLines, SplitsAcrossReadsAndDropsOverlongLinesWhole) {
  HostProtocol::LineSplitter splitter;
  EXPECT_EQ(splitter.feed("one\ntw"), std::vector<std::string>{"one"});
  EXPECT_EQ(splitter.feed("o\n\nthr"), (std::vector<std::string>{"two", ""}));
  EXPECT_EQ(splitter.finish(), "thr");
  EXPECT_EQ(splitter.finish(), std::nullopt);

  // A line of exactly kMaxLineBytes is still accepted, so the cap counts the bytes before the line
  // feed.
  const std::string atCap(HostProtocol::kMaxLineBytes, 'a');
  EXPECT_EQ(splitter.feed(atCap + "\n"), std::vector<std::string>{atCap});

  // One byte over the cap, arriving in two reads: dropped, and the next line is read as usual.
  EXPECT_TRUE(splitter.feed(atCap).empty());
  EXPECT_TRUE(splitter.feed("b").empty());
  EXPECT_EQ(splitter.feed("tail of the long line\nnext\n"), std::vector<std::string>{"next"});

  // An overlong unterminated rest is discarded by finish() as well.
  EXPECT_TRUE(splitter.feed(atCap + "b").empty());
  EXPECT_EQ(splitter.finish(), std::nullopt);
}

// The connection with a service whose previews never come: every request is delivered by its
// deadline, unchanged, so what the connection writes and when is all there is to see.
class HostConnectionTest : public ::testing::Test {
 protected:
  // The context always names user-1 in workspace-1, matching previewable(), and the fetch sleeps
  // an hour. So a previewable request waits rather than passing straight through. Written lines
  // collect in written, and each finish callback bumps finished.
  HostConnectionTest() {
    NotificationService::Collaborators collaborators;
    collaborators.readContext = []() {
      NotificationPreviewContext context;
      context.session.identity = {"user-1", "workspace-1"};
      return std::optional(context);
    };
    collaborators.fetchPreview = [](NativeDelivery) { return never(); };
    collaborators.attachImage = [](NotificationPreview::Image) { return noAttachment(); };
    service = NotificationService::make(executor, std::move(collaborators));
    connection = std::make_unique<HostConnection>(
        service, [this](std::string_view line) { written.emplace_back(line); }, [this]() { ++finished; });
  }

  static Task<std::optional<NotificationAttachment>> noAttachment() { co_return std::nullopt; }

  static Task<std::optional<NotificationPreview>> never() {
    co_await halvo::sleep(std::chrono::hours(1));
    co_return std::nullopt;
  }

  // Builds one request line whose id is a JSON string, ending in a line feed.
  static std::string request(const std::string& id, const nlohmann::json& content) {
    return nlohmann::json{{"type", "request"}, {"id", id}, {"content", content}}.dump() + "\n";
  }

  // A delivery id, the matching account and an expiry 60 s past the virtual clock's starting wall
  // time make the service hold the request for a preview.
  static nlohmann::json previewable() {
    return nlohmann::json{{"title", "Halvo"},
                          {"body", "New message"},
                          {"userInfo",
                           {{"deliveryId", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
                            {"account", {{"id", "user-1"}, {"workspaceId", "workspace-1"}}},
                            {"expiresAt", VirtualClock::kDefaultWallMilliseconds + 60'000}}}};
  }

  ManualExecutor executor;
  std::shared_ptr<NotificationService> service;
  std::unique_ptr<HostConnection> connection;
  std::vector<std::string> written;
  int finished = 0;
};

// Unparsable, unknown and id-less lines write nothing and do not end the connection. The next
// request has no userInfo, so it is answered at once, unchanged.
TEST_F(HostConnectionTest, IgnoresLinesThatAreNotMessagesAndKeepsGoing) {
  const nlohmann::json content{{"title", "T"}, {"body", "B"}, {"sound", "default"}, {"custom", {{"k", 1}}}};
  connection->receive("{broken\n");
  connection->receive(R"({"type":"unknown"})" "\n");
  connection->receive(R"({"type":"request","content":{"title":"T"}})" "\n");
  EXPECT_TRUE(written.empty());

  connection->receive(request("n-1", content));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], HostProtocol::deliverLine(R"("n-1")", content));
  EXPECT_EQ(finished, 0);
}

TEST_F(HostConnectionTest, AnswersEveryRequestItCannotReadAtOnceWithItsContentAsItCame) {
  for (const auto& [name, content] : unreadableContents()) {
    SCOPED_TRACE(name);
    written.clear();
    // A request still waiting for its preview is answered first, as before any new request.
    connection->receive(request("n-0", previewable()));
    executor.runUntilIdle();
    EXPECT_TRUE(written.empty());

    // This content is one the reader refuses. It is answered immediately with the text spliced in
    // verbatim, after the held request.
    connection->receive(R"({"type":"request","id":"n-1","content":)" + content + "}\n");
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], HostProtocol::deliverLine(R"("n-0")", previewable()));
    EXPECT_EQ(written[1], R"({"type":"deliver","id":"n-1","content":)" + content + "}\n");
    EXPECT_FALSE(service->hasPendingRequest());
  }
  // Twenty more seconds write nothing: every request was already answered, so no deadline fires
  // late.
  executor.advance(20s);
  EXPECT_EQ(written.size(), 2u);
  EXPECT_EQ(finished, 0);
}

TEST_F(HostConnectionTest, EndOfInputLetsThePendingRequestFinishByItsDeadline) {
  connection->receive(request("n-1", previewable()));
  // The last line needs no line feed of its own.
  std::string last = request("n-2", previewable());
  // Without its line feed the second request is read only when endOfInput flushes the splitter.
  last.pop_back();
  connection->receive(last);
  connection->endOfInput();
  executor.runUntilIdle();
  // The first request went when the second arrived; the second waits for its deadline.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], HostProtocol::deliverLine(R"("n-1")", previewable()));
  EXPECT_EQ(finished, 0);

  // The deadline lands exactly 12 s after the second request. The connection finishes only once
  // that last pending request is written.
  executor.advance(11'999ms);
  EXPECT_EQ(finished, 0);
  executor.advance(1ms);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1], HostProtocol::deliverLine(R"("n-2")", previewable()));
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(connection->isFinished());
}

// A time-out with nothing pending writes nothing, and endOfInput then finishes at once. A repeated
// endOfInput does not call the callback again.
TEST_F(HostConnectionTest, EndOfInputWithNothingPendingFinishesAtOnce) {
  connection->receive(R"({"type":"timeWillExpire"})" "\n");
  connection->endOfInput();
  EXPECT_EQ(finished, 1);
  connection->endOfInput();
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(written.empty());
}

// The time-out message delivers the held request unchanged, without waiting for the deadline.
TEST_F(HostConnectionTest, TimeWillExpireDeliversThePendingRequest) {
  connection->receive(request("n-1", previewable()));
  executor.runUntilIdle();
  EXPECT_TRUE(written.empty());
  connection->receive(R"({"type":"timeWillExpire"})" "\n");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], HostProtocol::deliverLine(R"("n-1")", previewable()));
}

}  // namespace
}  // namespace halvo
