#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../native/native_api_fixture.h"
#include "app/web/session_link.h"
#include "scripts/halvo_app_logic_scripts.h"
#include "support/fake_cookie_change_source.h"
#include "support/fake_session_page.h"

namespace halvo::test {

inline constexpr const char* kDeviceId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
// A page of the web application at the current origin (the record builder's origin).
inline constexpr const char* kPageUrl = "https://app.halvo.example/chat";

// A session link on the native session owner of NativeApiFixture, attached to a fake main web
// view whose page has finished loading at kPageUrl.
class SessionLinkFixture : public NativeApiFixture {
 protected:
  ~SessionLinkFixture() override {
    // A script still pending holds its page, and the page holds the waiting script: dropping the
    // pending calls lets both go, with the link and the owner they hold.
    for (const auto& made : views) made->page->abandonPending();
    views.clear();
    view.reset();
    link.reset();
    executor.runUntilIdle();
  }

  std::shared_ptr<SessionLink> makeLink(bool persists = true, bool withClient = true,
                                        SessionLink::Configuration configuration = {std::string(kBundleId),
                                                                                    std::nullopt}) {
    makeApi(persists, withClient);
    connections = 0;
    link = SessionLink::make(executor, api, std::move(configuration), nullptr, std::string(kDeviceId));
    link->onConnected = [this]() { ++connections; };
    return link;
  }

  std::shared_ptr<FakeSessionWebView> attachView(const std::string& url = kPageUrl) {
    view = std::make_shared<FakeSessionWebView>(url);
    views.push_back(view);
    link->attach(view);
    return view;
  }

  FakeSessionPage& page() { return *view->page; }

  // A main web view that is not ready for page scripts, for the checks that must skip them.
  struct UnreadyPage {
    const char* name;
    std::optional<std::string> url;
    bool loading;
    bool detached;
  };

  // Puts the attached view into `state` and returns it: once detached, the link no longer has it.
  std::shared_ptr<FakeSessionWebView> makeUnready(const UnreadyPage& state) {
    page().currentUrl = state.url ? Url::parse(*state.url) : std::nullopt;
    page().loading = state.loading;
    std::shared_ptr<FakeSessionWebView> kept = view;
    if (state.detached) link->detach();
    return kept;
  }

  // The calls of the link script on the current view's page.
  std::size_t linkCalls() const { return callsOf(scripts::session_link); }
  std::size_t previewCalls() const { return callsOf(scripts::notification_previews); }

  std::size_t callsOf(std::string_view body) const {
    std::size_t count = 0;
    for (const auto& call : view->page->calls) count += call.body == body ? 1 : 0;
    return count;
  }

  static nlohmann::json identityJson(const HalvoIdentity& identity) { return identity.toJson(); }

  // A "connected" answer for `session`, with the identity of the session unless told otherwise.
  static nlohmann::json connected(const NativeSession& session, nlohmann::json policy = {{"enabled", true},
                                                                                           {"scope", "dm"},
                                                                                           {"previews", true}},
                                  std::optional<HalvoIdentity> identity = std::nullopt) {
    return nlohmann::json{{"state", "connected"},
                          {"session", session.toJson()},
                          {"identity", (identity ? *identity : session.identity).toJson()},
                          {"notificationPolicy", std::move(policy)}};
  }

  std::shared_ptr<FakeSessionWebView> view;
  // Every view made, so that the calls left pending on any of them can be dropped at the end.
  std::vector<std::shared_ptr<FakeSessionWebView>> views;
  std::shared_ptr<SessionLink> link;
  int connections = 0;
};

}  // namespace halvo::test
