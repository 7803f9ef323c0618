#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_session_page.h"
#include "platform/web_view.h"

namespace halvo::test {

// A web view that records what it is asked to do and plays the events a test chooses. Its page
// (URL, loading flag, page functions) is a FakeSessionPage, scripted the same way.
class FakeWebView final : public WebView {
 public:
  explicit FakeWebView(std::optional<std::string> url = std::nullopt) : page(std::move(url)) {}

  FakeSessionPage page;
  // What was asked of the view, in order.
  std::vector<Url> loads;
  std::vector<NavigationToken> loadTokens;
  std::vector<std::string> evaluated;
  int reloads = 0;
  int stops = 0;
  std::weak_ptr<WebViewPolicyDecider> decider;

  std::optional<Url> url() const override { return page.url(); }
  bool isLoading() const override { return page.isLoading(); }
  Task<nlohmann::json> callAsyncJavaScript(std::string body, nlohmann::json arguments) override {
    return page.callAsyncJavaScript(std::move(body), std::move(arguments));
  }

  NavigationToken load(const Url& url) override {
    loads.push_back(url);
    loadTokens.push_back(newToken());
    return loadTokens.back();
  }
  NavigationToken reload() override {
    ++reloads;
    return newToken();
  }
  void stopLoading() override { ++stops; }
  void evaluateJavaScript(std::string script) override { evaluated.push_back(std::move(script)); }
  void setPolicyDecider(std::weak_ptr<WebViewPolicyDecider> chosen) override { decider = std::move(chosen); }

  Subscription addObserver(WebViewObserver& observer) override {
    const auto id = observers_->nextId++;
    observers_->byId.emplace(id, &observer);
    std::weak_ptr<Observers> weak = observers_;
    return Subscription([weak, id]() {
      if (auto observers = weak.lock()) observers->byId.erase(id);
    });
  }

  // A token for a navigation the page starts itself.
  NavigationToken newToken() { return NavigationToken(nextToken_++); }

  // Tells every observer, as the view would: `tell(observer)` calls one of its methods.
  void tell(const std::function<void(WebViewObserver&)>& tell) {
    std::vector<std::uint64_t> ids;
    for (const auto& entry : observers_->byId) ids.push_back(entry.first);
    for (const auto id : ids) {
      const auto found = observers_->byId.find(id);
      if (found != observers_->byId.end()) tell(*found->second);
    }
  }

  std::size_t observerCount() const { return observers_->byId.size(); }

 private:
  struct Observers {
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, WebViewObserver*> byId;
  };

  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
  std::uint64_t nextToken_ = 1000;
};

}  // namespace halvo::test
