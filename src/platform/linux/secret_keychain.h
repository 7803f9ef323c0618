#pragma once

#include <chrono>
#include <memory>

#include "base/clock.h"
#include "platform/keychain.h"

namespace halvo {

// Keychain items on the Secret Service through libsecret: items in the default collection, the
// data stored as binary (`application/octet-stream`) and labels that carry no secret. It never
// prompts: a locked or missing default collection, or no Secret Service on the session bus, is a
// failure that comes back at once instead of an unlock dialog.
//
// Calls are synchronous, serialised within the process, and bounded: each one, connecting to the
// Secret Service included, gives up with a failure after `kCallBound`, so a keyring daemon that
// never answers holds the caller's loop no longer than that. The same daemon is then not asked
// again for `kUnansweredRetryAfter` (on `clock`): calls in that time fail at once, unless another
// process has taken over the Secret Service's name.
class SecretKeychain final : public Keychain {
 public:
  static constexpr Duration kCallBound = std::chrono::milliseconds(2000);
  static constexpr Duration kUnansweredRetryAfter = std::chrono::seconds(30);

  SecretKeychain();
  explicit SecretKeychain(const Clock& clock);
  ~SecretKeychain() override;
  SecretKeychain(const SecretKeychain&) = delete;
  SecretKeychain& operator=(const SecretKeychain&) = delete;

  KeychainRead copyMatching(const KeychainQuery& query) override;
  KeychainStatus update(const KeychainQuery& query, std::string_view data) override;
  KeychainStatus add(const KeychainQuery& query, std::string_view data) override;
  KeychainStatus remove(const KeychainQuery& query) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halvo
