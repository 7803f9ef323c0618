#pragma once

#include <memory>

#include "platform/keychain.h"

namespace halvo {

// Keychain items on the Secret Service through libsecret: items in the default collection, the
// data stored as binary (`application/octet-stream`) and labels that carry no secret. It never
// prompts: a locked or missing default collection, or no Secret Service on the session bus, is a
// failure that comes back at once instead of an unlock dialog or a long D-Bus time-out.
// Calls are synchronous and short; they are serialised within the process.
class SecretKeychain final : public Keychain {
 public:
  SecretKeychain();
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
