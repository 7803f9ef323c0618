#pragma once

#include <string>

#include "base/clock.h"
#include "base/uuid.h"
#include "shared/installation_state.h"

namespace halvo::test {

inline constexpr const char* kRecordOrigin = "https://app.halvo.example";

// A stored record that passes every check of the store, on the virtual clock's default time:
// its session expires in 15 minutes, its credential lapses when idle in 1 day and in any case in
// 30 days. Tests change the fields they are about.
inline InstallationState aRecord() {
  const double now = VirtualClock::kDefaultWallMilliseconds;
  InstallationRenewal renewal;
  renewal.protocol = std::string(InstallationRenewal::kRenewalProtocol);
  renewal.installationId = *Uuid::parse("6F1C2D3E-4A5B-4C6D-8E7F-901234ABCDEF");
  renewal.refreshToken = "rt_" + std::string(45, 'r');
  renewal.idleExpiresAt = now + 86'400'000.0;
  renewal.absoluteExpiresAt = now + 30 * 86'400'000.0;
  renewal.refreshAfter = now + 600'000.0;

  InstallationState state;
  state.epoch = *Uuid::parse("0A1B2C3D-4E5F-4A6B-9C8D-7E6F5A4B3C2D");
  state.origin = kRecordOrigin;
  state.device = RenewalDevice{"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "com.vantrel.Halvo", "macos"};
  state.session.renewal = renewal;
  state.session.token = "at_" + std::string(40, 't');
  state.session.identity = HalvoIdentity{"user-1", "workspace-1"};
  state.session.expiresAt = now + 900'000.0;
  state.session.capabilities = NativeSession::Capabilities{true, false, true};
  state.previews = true;
  return state;
}

}  // namespace halvo::test
