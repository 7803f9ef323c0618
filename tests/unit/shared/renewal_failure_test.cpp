/*
 * Checks RenewalFailure, an error value made by one factory function per case, some of which carry
 * an HTTP status and an optional code. what() gives one fixed sentence per case, requiresSignIn()
 * depends on the case and, for rejected, on the status, and equality compares the case and its
 * payload together.
 */
#include "shared/renewal_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace halvo {
namespace {

TEST(RenewalFailure, EachCaseHasItsFixedSentence) {
  // Both rejected rows get the same sentence despite different statuses and codes, so the sentence
  // depends on the case alone.
  const struct {
    RenewalFailure failure;
    std::string sentence;
  } cases[] = {
      {RenewalFailure::rejected(401, "refresh_expired"),
       "Sign in to Halvo again to restore alerts and calls."},
      {RenewalFailure::rejected(403), "Sign in to Halvo again to restore alerts and calls."},
      {RenewalFailure::unavailable(503), "Halvo is reconnecting. Your saved sign-in has been kept."},
      {RenewalFailure::storage(), "Halvo could not save its secure sign-in. Try again."},
      {RenewalFailure::busy(), "Halvo is renewing this installation in another process. Try again shortly."},
      {RenewalFailure::invalidResponse(), "Halvo could not validate the renewed sign-in. Try again."},
      {RenewalFailure::accountChanged(), "Your Halvo account changed. Reopen Halvo to continue."},
  };
  for (const auto& c : cases) {
    // what() is compared as a std::string, not by pointer.
    EXPECT_EQ(std::string(c.failure.what()), c.sentence);
  }
}

TEST(RenewalFailure, RequiresSignInOnlyForRefusalsAndAChangedAccount) {
  // Rejected with 401, 403 or 428 requires sign-in whatever the code. Rejected 400 does not, even
  // with refresh_expired, and unavailable 401 does not, so the status matters only within
  // rejected.
  const struct {
    const char* name;
    RenewalFailure failure;
    bool requiresSignIn;
  } cases[] = {
      {"rejected 428 refresh_expired", RenewalFailure::rejected(428, "refresh_expired"), true},
      {"rejected 428 without code", RenewalFailure::rejected(428), true},
      {"rejected 401 any code", RenewalFailure::rejected(401, "anything"), true},
      {"rejected 403", RenewalFailure::rejected(403), true},
      {"rejected 400", RenewalFailure::rejected(400, "refresh_expired"), false},
      {"unavailable 401", RenewalFailure::unavailable(401), false},
      {"unavailable 503", RenewalFailure::unavailable(503), false},
      {"storage", RenewalFailure::storage(), false},
      {"busy", RenewalFailure::busy(), false},
      {"invalidResponse", RenewalFailure::invalidResponse(), false},
      {"accountChanged", RenewalFailure::accountChanged(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.failure.requiresSignIn(), c.requiresSignIn) << c.name;
  }
}

TEST(RenewalFailure, ComparesCaseAndPayload) {
  EXPECT_EQ(RenewalFailure::rejected(401, "refresh_expired"),
            RenewalFailure::rejected(401, "refresh_expired"));
  // The same case with a different status or code is unequal, and so is the same status under
  // another case.
  EXPECT_NE(RenewalFailure::rejected(401, "refresh_expired"), RenewalFailure::rejected(401));
  EXPECT_NE(RenewalFailure::rejected(401), RenewalFailure::rejected(403));
  EXPECT_NE(RenewalFailure::rejected(401), RenewalFailure::unavailable(401));
  EXPECT_EQ(RenewalFailure::unavailable(429), RenewalFailure::unavailable(429));
  EXPECT_NE(RenewalFailure::unavailable(429), RenewalFailure::unavailable(503));
  EXPECT_EQ(RenewalFailure::busy(), RenewalFailure::busy());
  EXPECT_NE(RenewalFailure::busy(), RenewalFailure::storage());

  const auto failure = RenewalFailure::rejected(401, "refresh_expired");
  EXPECT_EQ(failure.kind(), RenewalFailure::Kind::rejected);
  EXPECT_EQ(failure.status(), 401);
  EXPECT_EQ(failure.code(), "refresh_expired");
  // Cases without a status report nullopt rather than a default number.
  EXPECT_EQ(RenewalFailure::storage().status(), std::nullopt);
}

}  // namespace
}  // namespace halvo
