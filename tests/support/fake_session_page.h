#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/suspend.h"
#include "platform/session_page.h"

namespace halvo::test {

// A page that records every page function it is asked to run and answers from a script of
// results. A call with no scripted answer (and no responder) stays pending until the test settles
// it, which is how tests interleave a running script with cookie changes, navigations and
// sign-outs.
class FakeSessionPage final : public SessionPage {
 public:
  struct Call {
    std::string body;
    nlohmann::json arguments;
  };

  // A scripted outcome: a result, or a PageScriptError.
  struct Outcome {
    std::optional<nlohmann::json> result;
    std::optional<PageScriptError> error;

    static Outcome value(nlohmann::json json) { return {std::move(json), std::nullopt}; }
    static Outcome failure(std::string message, std::string domain = "WebKitJavascriptError", int code = 699) {
      return {std::nullopt, PageScriptError(std::move(domain), code, std::move(message))};
    }
  };

  explicit FakeSessionPage(std::optional<std::string> url = std::nullopt) {
    if (url) currentUrl = Url::parse(*url);
  }

  std::optional<Url> currentUrl;
  bool loading = false;
  // Every call, in order, answered or not.
  std::vector<Call> calls;
  // Answers the next calls in order, before any responder.
  std::deque<Outcome> scripted;
  // Asked when nothing is scripted; none leaves the call pending.
  std::function<std::optional<Outcome>(const Call&)> responder;

  void setUrl(const std::string& url) { currentUrl = Url::parse(url); }

  std::optional<Url> url() const override { return currentUrl; }
  bool isLoading() const override { return loading; }

  Task<nlohmann::json> callAsyncJavaScript(std::string body, nlohmann::json arguments) override {
    calls.push_back(Call{std::move(body), std::move(arguments)});
    std::optional<Outcome> outcome;
    if (!scripted.empty()) {
      outcome = std::move(scripted.front());
      scripted.pop_front();
    } else if (responder) {
      outcome = responder(calls.back());
    }
    auto awaiting = suspendUntil<nlohmann::json>([this, outcome](Resumer<nlohmann::json> resumer) {
      if (outcome) {
        settle(resumer, *outcome);
      } else {
        pending_.push_back(std::move(resumer));
      }
    });
    nlohmann::json result = co_await awaiting;
    co_return result;
  }

  // Calls still waiting for an answer (settled or cancelled ones are not counted).
  std::size_t pendingCount() const {
    std::size_t count = 0;
    for (const auto& resumer : pending_) count += resumer.isSettled() ? 0 : 1;
    return count;
  }

  // Settles the oldest pending call.
  void answerPending(Outcome outcome) {
    while (!pending_.empty()) {
      auto resumer = std::move(pending_.front());
      pending_.pop_front();
      if (resumer.isSettled()) continue;
      settle(resumer, outcome);
      return;
    }
  }

  // Drops every pending call without an answer, as a view that went away without a word would.
  void abandonPending() { pending_.clear(); }

 private:
  static void settle(Resumer<nlohmann::json>& resumer, const Outcome& outcome) {
    if (outcome.error) {
      resumer.fail(*outcome.error);
    } else {
      resumer.resume(outcome.result.value_or(nlohmann::json()));
    }
  }

  std::deque<Resumer<nlohmann::json>> pending_;
};

}  // namespace halvo::test
