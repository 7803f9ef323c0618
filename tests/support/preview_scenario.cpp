/*
 * Fills a keychain with the installation record and preview context the application would store,
 * through stores configured from the service bundle. It also builds the notification JSON and the
 * server answer bodies a test feeds to the service. Times come from the system clock at each call,
 * except the absolute expiry fixed at construction. uncompressedPng and base64 build image
 * payloads by hand.
 */
#include "support/preview_scenario.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "shared/halvo_origins.h"
#include "shared/installation_renewal_store.h"
#include "shared/native_session.h"
#include "shared/notification_preview_context.h"
#include "support/png_bytes.h"

namespace halvo::test {

namespace {

constexpr std::string_view kApiPrefix = "/api/halvo/native/v1";

// The keychain is the test's own; the stores only borrow it.
std::shared_ptr<Keychain> borrowed(Keychain& keychain) {
  // The no-op deleter means a store never deletes the test's keychain, which must outlive it.
  return std::shared_ptr<Keychain>(&keychain, [](Keychain*) {});
}

}  // namespace

PreviewScenario::PreviewScenario(std::string origin)
    : origin_(std::move(origin)), bundle_(Bundle::load(HALVO_SERVICE_BUNDLE_DIR)) {
  // The origin reaches HalvoOrigins through a map environment holding only HALVO_ORIGIN, not
  // through the process environment.
  auto environment = std::make_shared<MapEnvironment>();
  environment->set("HALVO_ORIGIN", origin_);
  HalvoOrigins::configure(environment, bundle_);
  // Set once, 30 days (2,592,000,000 ms) ahead, so every record from this scenario shares one
  // absolute expiry while its other times follow the clock.
  absoluteExpiresAt_ = now() + 30 * kDay;
}

InstallationState PreviewScenario::record(bool due) const {
  const double at = now();
  InstallationState state;
  state.epoch = epoch;
  state.origin = origin_;
  state.device = RenewalDevice{"8c1f2a4e-0b7d-4c55-9a3e-6f1d2b3c4d5e", "com.vantrel.Halvo",
                               std::string(RenewalDevice::kPlatform)};
  // A due record's refresh time is one second in the past; otherwise it lies an hour ahead, while
  // the idle expiry lies a day ahead.
  state.session.renewal = InstallationRenewal{
      .protocol = std::string(InstallationRenewal::kRenewalProtocol),
      .installationId = installationId,
      .refreshToken = refreshToken,
      .idleExpiresAt = at + kDay,
      .absoluteExpiresAt = absoluteExpiresAt_,
      .refreshAfter = due ? at - 1000 : at + kHour,
  };
  state.session.token = token;
  state.session.identity = account;
  state.session.expiresAt = at + kHour;
  state.session.capabilities.push = true;
  state.previews = true;
  return state;
}

void PreviewScenario::storeRecord(Keychain& keychain, bool due) const {
  // A new store for each call, over the process environment rather than the map given to
  // HalvoOrigins.
  const InstallationRenewalStore store(keychain, environment_,
                                       InstallationRenewalStore::Configuration::fromBundle(bundle_));
  store.save(record(due));
}

std::optional<InstallationState> PreviewScenario::loadRecord(Keychain& keychain) const {
  const InstallationRenewalStore store(keychain, environment_,
                                       InstallationRenewalStore::Configuration::fromBundle(bundle_));
  return store.load();
}

void PreviewScenario::storeContext(Keychain& keychain, bool renewable) const {
  const NotificationPreviewContext::Store store(
      borrowed(keychain), NotificationPreviewContext::Store::Configuration::fromBundle(bundle_), clock_);
  // The session always comes from a record that is not due; only a renewable context carries the
  // epoch.
  store.save(record(false).session, renewable ? std::optional(epoch) : std::nullopt);
}

void PreviewScenario::deleteContext(Keychain& keychain) const {
  const NotificationPreviewContext::Store store(
      borrowed(keychain), NotificationPreviewContext::Store::Configuration::fromBundle(bundle_), clock_);
  // Removes through the keychain itself with the store's own query, and does nothing when the
  // store yields no query.
  if (const auto query = store.keychainQuery()) keychain.remove(*query);
}

// Addresses the scenario's own account; the other overload lets a test send a delivery meant for
// someone else.
nlohmann::json PreviewScenario::userInfo(double expiresAt) const { return userInfo(expiresAt, account); }

nlohmann::json PreviewScenario::userInfo(double expiresAt, const HalvoIdentity& addressee) const {
  // The delivery ID goes out in upper case here and in the preview body, but in lower case in the
  // preview path.
  return nlohmann::json{
      {"aps", {{"alert", {{"title", "Halvo"}, {"body", "New message"}}}, {"mutable-content", 1}}},
      {"deliveryId", deliveryId.upperString()},
      {"account", addressee.toJson()},
      {"expiresAt", expiresAt},
  };
}

nlohmann::json PreviewScenario::content(const nlohmann::json& userInfo) {
  return nlohmann::json{
      {"title", "Halvo"},          {"subtitle", ""},
      {"body", "New message"},     {"userInfo", userInfo},
      {"attachments", nlohmann::json::array()}, {"threadIdentifier", "room-7"},
  };
}

std::string PreviewScenario::requestLine(const std::string& id, const nlohmann::json& content) {
  return nlohmann::json{{"type", "request"}, {"id", id}, {"content", content}}.dump();
}

std::string PreviewScenario::previewPath() const {
  return std::string(kApiPrefix) + "/deliveries/" + deliveryId.lowerString() + "/preview";
}

std::string PreviewScenario::refreshPath() { return std::string(kApiPrefix) + "/session/refresh"; }

std::string PreviewScenario::previewBody(const std::string& title, const std::optional<std::string>& png) const {
  nlohmann::json body{
      {"account", account.toJson()},
      {"deliveryId", deliveryId.upperString()},
      {"target", {{"kind", "message"}, {"id", "message-1"}}},
      {"title", title},
      {"body", "Lunch at noon?"},
      {"image", nullptr},
  };
  // Without `png` the image stays JSON null.
  if (png) body["image"] = {{"mimeType", "image/png"}, {"data", base64(*png)}};
  return body.dump();
}

std::string PreviewScenario::renewedSessionBody(const std::string& newToken, const std::string& newRefreshToken) const {
  // Starts from a record that is not due and moves the idle expiry to two days ahead, a day later
  // than the stored record's, so a test can tell the renewed session apart.
  NativeSession session = record(false).session;
  session.token = newToken;
  session.renewal->refreshToken = newRefreshToken;
  session.renewal->idleExpiresAt = now() + 2 * kDay;
  session.renewal->refreshAfter = now() + kHour;
  session.expiresAt = now() + kHour;
  return session.toJson().dump();
}

std::string uncompressedPng(int width, int height) {
  std::string raw;
  // Each row holds one filter byte plus three bytes per pixel: for 4 × 2 that is 2 × 13 = 26
  // bytes.
  raw.reserve(static_cast<std::size_t>(height) * (1 + static_cast<std::size_t>(width) * 3));
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // no filter
    for (int x = 0; x < width; ++x) {
      // Red rises across the row and green down the column without reaching 255: for width 4, x =
      // 0..3 gives 0, 63, 127, 191.
      raw.push_back(static_cast<char>(x * 255 / width));
      raw.push_back(static_cast<char>(y * 255 / height));
      raw.push_back(static_cast<char>((x ^ y) & 0xFF));
    }
  }

  // A zlib stream of stored blocks, each at most 65,535 bytes, and the Adler-32 of the data.
  std::string zlib("\x78\x01", 2);
  std::size_t at = 0;
  // A do-while, so that an empty image still gets one final block of length 0. For 100,000 raw
  // bytes, blocks of 65,535 and 34,465 bytes follow, and only the last is marked final.
  do {
    const std::size_t length = std::min<std::size_t>(65535, raw.size() - at);
    zlib.push_back(at + length == raw.size() ? '\x01' : '\x00');
    // The length goes in little-endian, then its one's complement: 300 gives 2C 01 D3 FE.
    zlib.push_back(static_cast<char>(length & 0xFF));
    zlib.push_back(static_cast<char>(length >> 8));
    zlib.push_back(static_cast<char>(~length & 0xFF));
    zlib.push_back(static_cast<char>((~length >> 8) & 0xFF));
    zlib.append(raw, at, length);
    at += length;
  } while (at < raw.size());
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const char byte : raw) {
    a = (a + static_cast<std::uint8_t>(byte)) % 65521;
    b = (b + a) % 65521;
  }
  appendBigEndian(zlib, (b << 16) | a);

  std::string header;
  appendBigEndian(header, static_cast<std::uint32_t>(width));
  appendBigEndian(header, static_cast<std::uint32_t>(height));
  header.append("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace

  std::string png("\x89PNG\r\n\x1a\n", 8);
  appendPngChunk(png, "IHDR", header);
  appendPngChunk(png, "IDAT", zlib);
  appendPngChunk(png, "IEND", {});
  return png;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) | static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte gives two characters and two '=' ('M' becomes TQ==); two leftover bytes give
  // three characters and one '='.
  if (const std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (left == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace halvo::test
