#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/published.h"
#include "base/suspend.h"
#include "platform/cookie_change_source.h"
#include "support/fake_session_page.h"

namespace halvo::test {

// A cookie store whose changes the test announces by hand and whose cookies it sets directly.
class FakeCookieChangeSource final : public CookieChangeSource {
 public:
  // What `cookies` answers, whatever host is asked for.
  std::vector<Cookie> jar;
  // The hosts `cookies` was asked for, in order.
  std::vector<std::string> hostsAsked;

  Subscription subscribe(std::function<void()> onChange) override {
    const std::uint64_t id = state_->nextId++;
    state_->subscribers.emplace(id, std::move(onChange));
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, id]() {
      if (auto state = weak.lock()) state->subscribers.erase(id);
    });
  }

  // While set, reads wait until `releaseReads` lets them answer with the jar of that moment.
  bool holdReads = false;
  // While set, reads fail.
  bool failReads = false;

  Task<std::vector<Cookie>> cookies(std::string host) override {
    hostsAsked.push_back(std::move(host));
    if (holdReads) {
      std::shared_ptr<State> state = state_;
      auto held = suspendUntil<void>([state](Resumer<void> resumer) { state->heldReads.push_back(std::move(resumer)); });
      co_await std::move(held);
    }
    if (failReads) throw std::runtime_error("the cookie store cannot be read");
    std::vector<Cookie> answer = jar;
    co_return answer;
  }

  std::size_t heldReadCount() const { return state_->heldReads.size(); }
  void releaseReads() {
    auto held = std::move(state_->heldReads);
    state_->heldReads.clear();
    for (auto& resumer : held) resumer.resume();
  }

  // Tells every subscriber of one change, as the store does after each write.
  void announceChange() {
    auto state = state_;
    std::vector<std::uint64_t> ids;
    for (const auto& [id, subscriber] : state->subscribers) ids.push_back(id);
    for (const std::uint64_t id : ids) {
      auto found = state->subscribers.find(id);
      if (found == state->subscribers.end()) continue;
      auto subscriber = found->second;
      subscriber();
    }
  }

  std::size_t subscriberCount() const { return state_->subscribers.size(); }

 private:
  struct State {
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> subscribers;
    std::vector<Resumer<void>> heldReads;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A main web view made of a fake page and a fake cookie store.
class FakeSessionWebView final : public SessionWebView {
 public:
  explicit FakeSessionWebView(std::optional<std::string> url = std::nullopt)
      : page(std::make_shared<FakeSessionPage>(std::move(url))) {}

  std::shared_ptr<SessionPage> sessionPage() override { return page; }
  std::shared_ptr<CookieChangeSource> cookieChanges() override { return cookieStore; }

  std::shared_ptr<FakeSessionPage> page;
  std::shared_ptr<FakeCookieChangeSource> cookieStore = std::make_shared<FakeCookieChangeSource>();
};

}  // namespace halvo::test
