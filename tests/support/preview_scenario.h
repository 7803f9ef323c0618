#pragma once

// What the application would have left in the keyring for the notification service, and what the
// server answers it: a signed-in account, its preview context and installation record, a remote
// delivery for it, and the preview and renewal answers. Built from the service bundle's own
// Info.json, so that the items land exactly where the service program looks for them.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/uuid.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "platform/keychain.h"
#include "shared/halvo_identity.h"
#include "shared/installation_state.h"

namespace halvo::test {

class PreviewScenario {
 public:
  static constexpr double kHour = 3'600'000;
  static constexpr double kDay = 24 * kHour;

  // Makes `origin` the current web origin of this process, as HALVO_ORIGIN makes it the service's.
  explicit PreviewScenario(std::string origin);

  HalvoIdentity account{"user-1", "workspace-1"};
  Uuid deliveryId = Uuid::random();
  Uuid epoch = Uuid::random();
  Uuid installationId = Uuid::random();
  std::string token = "access-token-000000000000000000000000000001";
  std::string refreshToken = "refresh-token-00000000000000000000000000001";

  const std::string& origin() const { return origin_; }
  const Bundle& serviceBundle() const { return bundle_; }
  double now() const { return clock_.nowMilliseconds(); }

  // The installation record of a renewable session; `due` puts its refresh time in the past.
  InstallationState record(bool due) const;
  void storeRecord(Keychain& keychain, bool due) const;
  std::optional<InstallationState> loadRecord(Keychain& keychain) const;

  // Writes the preview context as the application does, for a renewable session (with the
  // installation epoch) or one without renewal.
  void storeContext(Keychain& keychain, bool renewable) const;
  void deleteContext(Keychain& keychain) const;

  // The remote notification: its user info and the content the host hands the service.
  nlohmann::json userInfo(double expiresAt) const;
  nlohmann::json userInfo(double expiresAt, const HalvoIdentity& addressee) const;
  static nlohmann::json content(const nlohmann::json& userInfo);
  static std::string requestLine(const std::string& id, const nlohmann::json& content);

  // The server's answers.
  std::string previewPath() const;
  static std::string refreshPath();
  std::string previewBody(const std::string& title, const std::optional<std::string>& png = std::nullopt) const;
  std::string renewedSessionBody(const std::string& newToken, const std::string& newRefreshToken) const;

 private:
  std::string origin_;
  Bundle bundle_;
  double absoluteExpiresAt_ = 0;
  ProcessEnvironment environment_;
  SystemClock clock_;
};

// A PNG of the given size with stored (uncompressed) image data, so that its size is known up
// front (about width × height × 3 bytes) and decoding it costs what a photo of that size costs.
std::string uncompressedPng(int width, int height);

std::string base64(std::string_view bytes);

}  // namespace halvo::test
