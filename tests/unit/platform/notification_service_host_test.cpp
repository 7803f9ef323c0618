/*
 * Tests the host that rewrites a notification's content by running a separate service program for
 * each notification. The host writes one JSON request line to the child's input and reads JSON
 * lines from its output. It waits for a deliver line with the matching id and object content, then
 * returns that content. At thirty seconds a timer sends timeWillExpire and closes the input, and
 * five seconds later it kills the child. A child that cannot start, ends early or writes an
 * overlong line leaves the original content, while a cancelled rewrite succeeds with nothing.
 */
#include "platform/notification_service_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/manual_executor.h"
#include "support/fake_child_process.h"
#include "support/run_task.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeChildProcess;
using test::FakeProcessLauncher;

// This is the content the host is given, and the request passes it on unchanged, userInfo and
// empty attachments included.
const json kOriginal{{"title", "Halvo"},
                     {"subtitle", ""},
                     {"body", "New message"},
                     {"userInfo", {{"aps", {{"mutable-content", 1}}}}},
                     {"attachments", json::array()}};

const json kRewritten{{"title", "Ada Lovelace"},
                      {"subtitle", ""},
                      {"body", "Lunch at noon?"},
                      {"userInfo", {{"aps", {{"mutable-content", 1}}}}},
                      {"attachments", json::array()}};

// Builds one newline-terminated deliver message, as the service would write it, for the given
// request id.
std::string deliverLine(const std::string& id, const json& content) {
  return json{{"type", "deliver"}, {"id", id}, {"content", content}}.dump() + "\n";
}

class NotificationServiceHostTest : public ::testing::Test {
 protected:
  // Starts a rewrite of kOriginal on the manual executor. The returned handle tells whether it
  // finished and with what outcome.
  test::Started<json> rewrite() { return test::start(executor, host.rewrite(kOriginal)); }

  // Returns the first child launched. Tests that launch several children read launcher->children
  // directly.
  FakeChildProcess& child() { return *launcher->children.at(0); }

  ManualExecutor executor;
  std::shared_ptr<FakeProcessLauncher> launcher = std::make_shared<FakeProcessLauncher>();
  NotificationServiceHost host{executor, launcher, "/bundle/PlugIns/HalvoNotificationService/bin/HalvoNotificationService",
                               NotificationServiceHost::Timings{}};
};

TEST_F(NotificationServiceHostTest, TheServiceProgramSitsInTheApplicationBundle) {
  // programIn appends the fixed plug-in path to the bundle directory it is given.
  EXPECT_EQ(NotificationServiceHost::programIn("/opt/Vantrel_Halvo"),
            "/opt/Vantrel_Halvo/PlugIns/HalvoNotificationService/bin/HalvoNotificationService");
}

TEST_F(NotificationServiceHostTest, SendsOneRequestAndTakesTheAnswerThenClosesTheInput) {
  auto running = rewrite();
  executor.runUntilIdle();

  ASSERT_EQ(launcher->children.size(), 1u);
  EXPECT_EQ(launcher->programs.at(0), "/bundle/PlugIns/HalvoNotificationService/bin/HalvoNotificationService");
  const auto lines = child().inputLines();
  ASSERT_EQ(lines.size(), 1u);
  const json request = json::parse(lines[0]);
  // The request carries the id the child reports, and it sends the content as it was given.
  EXPECT_EQ(request, (json{{"type", "request"}, {"id", child().requestId()}, {"content", kOriginal}}));
  EXPECT_FALSE(child().requestId().empty());
  // The input stays open while the service works, so that it can be told when time runs out.
  EXPECT_FALSE(child().inputClosed());
  EXPECT_FALSE(running.finished());

  child().emit(deliverLine(child().requestId(), kRewritten));
  executor.runUntilIdle();

  ASSERT_TRUE(running.finished());
  EXPECT_EQ(running.outcome().get(), kRewritten);
  // Once the answer is taken, the input is closed and the child is left running, not killed, and
  // no further line is written.
  EXPECT_TRUE(child().inputClosed());
  EXPECT_FALSE(child().killed());
  EXPECT_EQ(child().inputLines().size(), 1u);
}

TEST_F(NotificationServiceHostTest, EachNotificationRunsItsOwnProcess) {
  // Every child answers as soon as it reads its request line, so both rewrites finish in one
  // runUntilIdle.
  launcher->prepare = [](FakeChildProcess& process) {
    process.onLine = [](FakeChildProcess& self, const std::string&) {
      self.emit(deliverLine(self.requestId(), kRewritten));
    };
  };
  auto first = rewrite();
  auto second = rewrite();
  executor.runUntilIdle();

  ASSERT_TRUE(first.finished());
  ASSERT_TRUE(second.finished());
  EXPECT_EQ(launcher->children.size(), 2u);
  EXPECT_NE(launcher->children[0]->requestId(), launcher->children[1]->requestId());
}

TEST_F(NotificationServiceHostTest, AnswersArriveInPiecesAndAmongLinesThatAreNotTheAnswer) {
  auto running = rewrite();
  executor.runUntilIdle();
  const std::string id = child().requestId();
  const std::string answer = deliverLine(id, kRewritten);

  // Unreadable lines, a foreign id, content that is not an object and other message types are all
  // skipped. Only a matching deliver with object content ends the wait.
  child().emit("not json\n");
  child().emit(deliverLine("another-id", kOriginal));
  child().emit(R"({"type":"deliver","id":")" + id + R"(","content":"not an object"})" "\n");
  child().emit(R"({"type":"progress","id":")" + id + "\"}\n");
  // The answer is split at byte 10, which shows that partial output waits in a buffer until its
  // newline arrives.
  child().emit(answer.substr(0, 10));
  executor.runUntilIdle();
  EXPECT_FALSE(running.finished());
  child().emit(answer.substr(10));
  executor.runUntilIdle();

  ASSERT_TRUE(running.finished());
  EXPECT_EQ(running.outcome().get(), kRewritten);
}

TEST_F(NotificationServiceHostTest, TimeRunsOutAtThirtySecondsAndTheServiceIsKilledFiveSecondsLater) {
  auto running = rewrite();
  executor.runUntilIdle();

  // One millisecond before thirty seconds, only the request has been written and the input is
  // still open.
  executor.advance(29'999ms);
  EXPECT_EQ(child().inputLines().size(), 1u);
  EXPECT_FALSE(child().inputClosed());

  executor.advance(1ms);
  const auto lines = child().inputLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[1]), (json{{"type", "timeWillExpire"}}));
  EXPECT_TRUE(child().inputClosed());
  EXPECT_FALSE(running.finished());

  // The kill comes five seconds after the time-out, 35 seconds in all, and only then does the
  // rewrite finish, with the original content.
  executor.advance(4'999ms);
  EXPECT_FALSE(child().killed());
  EXPECT_FALSE(running.finished());

  executor.advance(1ms);
  EXPECT_TRUE(child().killed());
  ASSERT_TRUE(running.finished());
  EXPECT_EQ(running.outcome().get(), kOriginal);
}

TEST_F(NotificationServiceHostTest, AnAnswerAfterTheTimeRunsOutStillCounts) {
  auto running = rewrite();
  executor.runUntilIdle();
  // At 31 seconds the time-out has already been sent but the child is alive, so its answer is used
  // and it is not killed.
  executor.advance(31s);
  child().emit(deliverLine(child().requestId(), kRewritten));
  executor.runUntilIdle();

  ASSERT_TRUE(running.finished());
  EXPECT_EQ(running.outcome().get(), kRewritten);
  EXPECT_FALSE(child().killed());
}

TEST_F(NotificationServiceHostTest, AServiceThatAnsweredButLingersIsStillEndedOnTime) {
  auto running = rewrite();
  executor.runUntilIdle();
  child().emit(deliverLine(child().requestId(), kRewritten));
  executor.runUntilIdle();
  ASSERT_TRUE(running.finished());

  // The kill timer keeps running after an answer. At 34 seconds the child is alive and at 35 it is
  // killed, the same deadline as for a service that never answers.
  executor.advance(34s);
  EXPECT_FALSE(child().killed());
  executor.advance(1s);
  EXPECT_TRUE(child().killed());
  // Its input was closed once, after the answer; no time-out was sent.
  EXPECT_EQ(child().inputLines().size(), 1u);
}

TEST_F(NotificationServiceHostTest, TheOriginalIsShownWhenTheServiceFails) {
  const struct {
    const char* name;
    // Each failure must end the rewrite with kOriginal, kill the child and leave no timer pending.
    std::function<void(FakeChildProcess&)> fail;
  } cases[] = {
      {"exits without answering", [](FakeChildProcess& child) { child.end(); }},
      {"writes a line longer than the limit",
       [](FakeChildProcess& child) { child.emit(std::string(NotificationServiceHost::kMaxLineBytes + 1, 'x')); }},
      {"answers after its output ended",
       [](FakeChildProcess& child) {
         // Once the output has ended, a deliver line written later is not taken.
         child.end();
         child.emit(deliverLine(child.requestId(), kRewritten));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the list makes child() refer to the process launched for this case.
    launcher->children.clear();
    auto running = rewrite();
    executor.runUntilIdle();
    c.fail(child());
    executor.runUntilIdle();

    ASSERT_TRUE(running.finished());
    EXPECT_EQ(running.outcome().get(), kOriginal);
    EXPECT_TRUE(child().killed());
    // Nothing is left to fire for a finished notification.
    EXPECT_EQ(executor.pendingTimers(), 0u);
  }
}

TEST_F(NotificationServiceHostTest, AServiceThatCannotStartLeavesTheOriginal) {
  // The launcher refuses to start the program, so no child exists and no timer is armed.
  launcher->failure = PlatformError("g-spawn-error", 4, "No such file");
  auto running = rewrite();
  executor.runUntilIdle();

  ASSERT_TRUE(running.finished());
  EXPECT_EQ(running.outcome().get(), kOriginal);
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

TEST_F(NotificationServiceHostTest, ACancelledRewriteKillsTheService) {
  auto running = rewrite();
  executor.runUntilIdle();
  // Cancelling gives an outcome that did not succeed, unlike the failures above, which succeed
  // with the original.
  running.cancel();
  executor.runUntilIdle();

  ASSERT_TRUE(running.finished());
  EXPECT_FALSE(running.outcome().succeeded());
  EXPECT_TRUE(child().killed());
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

}  // namespace
}  // namespace halvo
