/*
 * Builds each NativeServiceError's fixed message from a table indexed by the case, and keeps an
 * HTTP status only for rejected errors. The four factories are the only way to construct one,
 * since the constructor is private.
 */
#include "app/native/native_service_error.h"

#include <string>
#include <string_view>

namespace halvo {
namespace {

// The sentences, in the order of the cases. The rejected sentence is followed by the status in
// decimal and ")." with no space in between.
constexpr std::string_view kSentences[] = {
    "Halvo could not complete this request (",
    "Sign in to Halvo to connect this device.",
    "Background notifications and calls are waiting for the Halvo server connection.",
    "Halvo returned an invalid device response.",
};

std::string sentence(NativeServiceError::Case errorCase, int status) {
  // The table's order must match the Case enum, because the case's underlying value is the index.
  std::string text(kSentences[static_cast<int>(errorCase)]);
  // For example, rejected with 503 gives "Halvo could not complete this request (503)."
  if (errorCase == NativeServiceError::Case::rejected) text += std::to_string(status) + ").";
  return text;
}

}  // namespace

NativeServiceError::NativeServiceError(Case errorCase, int status)
    : std::runtime_error(sentence(errorCase, status)), case_(errorCase), status_(status) {}

NativeServiceError NativeServiceError::rejected(int status) {
  return NativeServiceError(Case::rejected, status);
}

NativeServiceError NativeServiceError::signedOut() {
  return NativeServiceError(Case::signedOut, 0);
}

NativeServiceError NativeServiceError::unavailable() {
  return NativeServiceError(Case::unavailable, 0);
}

NativeServiceError NativeServiceError::invalidResponse() {
  return NativeServiceError(Case::invalidResponse, 0);
}

std::optional<int> NativeServiceError::status() const {
  // The other cases store 0, which is hidden here so that callers see no status.
  if (case_ != Case::rejected) return std::nullopt;
  return status_;
}

}  // namespace halvo
