// Feeds arbitrary bytes to the decoders of the native wire types. A decoder may refuse its input
// only with DecodingError (or, for a notification's user info, by answering none); any other
// exception, crash or sanitizer report is a fault. What decodes must survive writing and reading
// back unchanged, since stored records go through exactly that.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/decoding_error.h"
#include "base/json.h"
#include "shared/native_delivery.h"
#include "shared/native_session.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void fuzzSession(const nlohmann::json& json) {
  std::optional<halvo::NativeSession> session;
  try {
    session = halvo::NativeSession::fromJson(json);
  } catch (const halvo::DecodingError&) {
    return;
  }
  (void)session->isValid();
  const halvo::VirtualClock clock;
  (void)halvo::InstallationRenewal::isUsable(session->renewal, clock);
  // Decoded JSON numbers are always finite, so the session can always be written again.
  const std::string text = halvo::serializePlain(session->toJson());
  check(halvo::NativeSession::fromJson(halvo::parseJson(text)) == *session);
}

void fuzzDelivery(const nlohmann::json& json) {
  const std::optional<halvo::NativeDelivery> delivery = halvo::NativeDelivery::fromUserInfo(json);
  if (!delivery) return;
  check(halvo::serializePlain(json).size() <= halvo::NativeDelivery::kMaxUserInfoBytes);
  const std::string text = halvo::serializePlain(delivery->toJson());
  check(halvo::NativeDelivery::fromJson(halvo::parseJson(text)) == *delivery);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  nlohmann::json json;
  try {
    json = halvo::parseJson(bytes);
  } catch (const halvo::DecodingError&) {
    return 0;
  }
  fuzzSession(json);
  fuzzDelivery(json);
  return 0;
}
