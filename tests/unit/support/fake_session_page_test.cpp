/*
 * Checks that FakeSessionPage answers script calls from its `scripted` outcomes, holds later calls
 * until `answerPending` settles them, records each call's arguments in `calls`, and ends a
 * cancelled call with Cancelled.
 */
#include "support/fake_session_page.h"

#include <gtest/gtest.h>

#include "base/manual_executor.h"
#include "support/run_task.h"

namespace halvo::test {
namespace {

// Awaits one callAsyncJavaScript call and returns its JSON value; a failed outcome rethrows from
// the co_await.
Task<nlohmann::json> runScript(std::shared_ptr<SessionPage> page, nlohmann::json arguments) {
  auto calling = page->callAsyncJavaScript("return 1;", std::move(arguments));
  nlohmann::json result = co_await std::move(calling);
  co_return result;
}

TEST(FakeSessionPage, AnswersFromItsScriptThenHoldsCallsUntilSettled) {
  ManualExecutor executor;
  auto page = std::make_shared<FakeSessionPage>("https://app.example/");
  page->scripted.push_back(FakeSessionPage::Outcome::value({{"state", "signedOut"}}));

  auto first = runTask(executor, runScript(page, {{"flag", true}}));
  ASSERT_TRUE(first.value.has_value());
  EXPECT_EQ((*first.value)["state"], "signedOut");

  // With the one scripted outcome already used, this call stays pending across runUntilIdle until
  // answerPending settles it.
  auto second = start(executor, runScript(page, {{"list", {1, nullptr}}}));
  executor.runUntilIdle();
  EXPECT_FALSE(second.finished());
  EXPECT_EQ(page->pendingCount(), 1u);
  // A failure outcome reaches the awaiting task as a PageScriptError.
  page->answerPending(FakeSessionPage::Outcome::failure("TypeError: boom"));
  executor.runUntilIdle();
  ASSERT_TRUE(second.finished());
  EXPECT_THROW(std::rethrow_exception(second.outcome().error), PageScriptError);

  ASSERT_EQ(page->calls.size(), 2u);
  EXPECT_EQ(page->calls[0].arguments["flag"], true);
  EXPECT_EQ(page->calls[1].arguments["list"], nlohmann::json({1, nullptr}));
}

TEST(FakeSessionPage, ACancelledCallEndsWithCancelledAndIsNoLongerPending) {
  ManualExecutor executor;
  auto page = std::make_shared<FakeSessionPage>("https://app.example/");
  // No outcome is scripted, so the call stays pending until the task is cancelled.
  auto call = start(executor, runScript(page, nlohmann::json::object()));
  executor.runUntilIdle();
  call.cancel();
  executor.runUntilIdle();
  ASSERT_TRUE(call.finished());
  EXPECT_THROW(std::rethrow_exception(call.outcome().error), Cancelled);
  EXPECT_EQ(page->pendingCount(), 0u);
}

}  // namespace
}  // namespace halvo::test
