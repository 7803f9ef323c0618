/*
 * Represents why renewing, revoking or storing the installation failed. Each case is built by a
 * named factory over one private constructor, which sets the status and server code only for the
 * cases that carry them. what() returns the case's fixed sentence by indexing a table with the
 * enum's value. requiresSignIn and from let callers classify a failure, including one caught as an
 * arbitrary exception.
 */
#include "shared/renewal_failure.h"

#include <array>
#include <cstddef>
#include <utility>

namespace halvo {

namespace {

// One sentence per case, in the order of RenewalFailure::Kind. A refusal's sentence does not
// carry the status: the user can only sign in again, whatever the server said.
constexpr std::array<const char*, 6> kSentences = {
    "Sign in to Halvo again to restore alerts and calls.",                         // rejected
    "Halvo is reconnecting. Your saved sign-in has been kept.",                    // unavailable
    "Halvo could not save its secure sign-in. Try again.",                         // storage
    "Halvo is renewing this installation in another process. Try again shortly.",  // busy
    "Halvo could not validate the renewed sign-in. Try again.",                    // invalidResponse
    "Your Halvo account changed. Reopen Halvo to continue.",                       // accountChanged
};

// Fails the build when a case is added after accountChanged without a sentence. It relies on the
// enumerators counting up from zero in the table's order, so reordering Kind would silently pair
// cases with the wrong sentences.
static_assert(static_cast<std::size_t>(RenewalFailure::Kind::accountChanged) + 1 == kSentences.size(),
              "every case needs its sentence");

}  // namespace

RenewalFailure::RenewalFailure(Kind kind, std::optional<int> status, std::optional<std::string> code)
    : kind_(kind), status_(status), code_(std::move(code)) {}

RenewalFailure RenewalFailure::rejected(int status, std::optional<std::string> code) {
  return RenewalFailure(Kind::rejected, status, std::move(code));
}

RenewalFailure RenewalFailure::unavailable(int status) {
  return RenewalFailure(Kind::unavailable, status, std::nullopt);
}

RenewalFailure RenewalFailure::storage() { return RenewalFailure(Kind::storage, std::nullopt, std::nullopt); }

RenewalFailure RenewalFailure::busy() { return RenewalFailure(Kind::busy, std::nullopt, std::nullopt); }

RenewalFailure RenewalFailure::invalidResponse() {
  return RenewalFailure(Kind::invalidResponse, std::nullopt, std::nullopt);
}

RenewalFailure RenewalFailure::accountChanged() {
  return RenewalFailure(Kind::accountChanged, std::nullopt, std::nullopt);
}

bool RenewalFailure::requiresSignIn() const {
  switch (kind_) {
    case Kind::accountChanged:
      return true;
    case Kind::rejected:
      // Only these statuses end the installation; for example, rejected(500) returns false. An
      // empty status_ never equals an int.
      return status_ == 401 || status_ == 403 || status_ == 428;
    default:
      return false;
  }
}

const char* RenewalFailure::what() const noexcept { return kSentences[static_cast<std::size_t>(kind_)]; }

std::optional<RenewalFailure> RenewalFailure::from(const std::exception_ptr& error) {
  // A null pointer is answered before rethrow_exception, which requires a non-null pointer.
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const RenewalFailure& failure) {
    return failure;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace halvo
