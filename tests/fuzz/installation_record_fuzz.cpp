// Feeds arbitrary bytes to the decoding of a stored installation record, as both programs load it
// from the shared keychain item. A record may be refused only with `invalidResponse`; any other
// exception, crash or sanitizer report is a fault. A record that loads must be written and loaded
// back unchanged, since every renewal rewrites it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "shared/installation_renewal_store.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Every origin passes, so that the fuzzer reaches the checks behind the origin's.
bool anyOrigin(std::string_view) { return true; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<halvo::InstallationState> state;
  try {
    state = halvo::InstallationRenewalStore::decodeRecord(bytes, anyOrigin);
  } catch (const halvo::RenewalFailure& failure) {
    check(failure == halvo::RenewalFailure::invalidResponse());
    return 0;
  }
  check(size <= halvo::InstallationRenewalStore::kMaxRecordBytes);
  const halvo::VirtualClock clock;
  (void)halvo::InstallationRenewalStore::canRenew(*state, clock);
  // Decoded JSON numbers are always finite, so a loaded record can always be written again.
  const std::string written = state->encode();
  check(halvo::InstallationRenewalStore::decodeRecord(written, anyOrigin) == *state);
  return 0;
}
