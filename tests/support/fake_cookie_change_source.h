#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/published.h"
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

  Task<std::vector<Cookie>> cookies(std::string host) override {
    hostsAsked.push_back(std::move(host));
    std::vector<Cookie> answer = jar;
    co_return answer;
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
