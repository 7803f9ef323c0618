/*
 * Tests NativeServiceError and NativeApiOk decoding. The error cases each carry a fixed
 * user-facing sentence and compare by case and status; only rejected has a status. The type
 * survives being rethrown through a std::exception handler. NativeApiOk accepts only a literal
 * true "ok", ignores extra members, and reports ok false as invalidResponse. Malformed shapes are
 * reported as DecodingError.
 */
#include "app/native/native_service_error.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "app/native/native_api_ok.h"
#include "base/decoding_error.h"
#include "base/json.h"

namespace halvo {
namespace {

TEST(NativeServiceError, EachCaseHasItsSentence) {
  const struct {
    NativeServiceError error;
    NativeServiceError::Case errorCase;
    const char* sentence;
  } cases[] = {
      {NativeServiceError::rejected(401), NativeServiceError::Case::rejected,
       "Halvo could not complete this request (401)."},
      {NativeServiceError::rejected(503), NativeServiceError::Case::rejected,
       "Halvo could not complete this request (503)."},
      {NativeServiceError::signedOut(), NativeServiceError::Case::signedOut,
       "Sign in to Halvo to connect this device."},
      {NativeServiceError::unavailable(), NativeServiceError::Case::unavailable,
       "Background notifications and calls are waiting for the Halvo server connection."},
      {NativeServiceError::invalidResponse(), NativeServiceError::Case::invalidResponse,
       "Halvo returned an invalid device response."},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.what(), c.sentence);
    EXPECT_EQ(c.error.errorCase(), c.errorCase) << c.sentence;
  }
}

TEST(NativeServiceError, ComparesCaseAndStatus) {
  EXPECT_EQ(NativeServiceError::rejected(401), NativeServiceError::rejected(401));
  EXPECT_NE(NativeServiceError::rejected(401), NativeServiceError::rejected(403));
  // Status 0 is still a status, so rejected(0) does not equal a case that has none.
  EXPECT_NE(NativeServiceError::rejected(0), NativeServiceError::signedOut());
  EXPECT_EQ(NativeServiceError::unavailable(), NativeServiceError::unavailable());
  EXPECT_NE(NativeServiceError::unavailable(), NativeServiceError::invalidResponse());
  EXPECT_EQ(NativeServiceError::rejected(428).status(), 428);
  EXPECT_EQ(NativeServiceError::signedOut().status(), std::nullopt);
}

TEST(NativeServiceError, KeepsItsTypeWhenCaughtAsAnyException) {
  try {
    try {
      throw NativeServiceError::rejected(500);
    } catch (const std::exception&) {
      // A bare throw rethrows the original object, so catching by std::exception& loses nothing
      // and the outer handler still sees a NativeServiceError.
      throw;
    }
  } catch (const NativeServiceError& error) {
    EXPECT_EQ(error, NativeServiceError::rejected(500));
  }
}

TEST(NativeApiOk, DecodesOnlyATrueAcknowledgement) {
  EXPECT_TRUE(NativeApiOk::fromJson(parseJson(R"({"ok":true})")).ok);
  // Extra members beside "ok" are ignored.
  EXPECT_TRUE(NativeApiOk::fromJson(parseJson(R"({"ok":true,"registered":"yes"})")).ok);
  // A default-constructed acknowledgement serializes with ok true.
  EXPECT_EQ(serializePlain(NativeApiOk{}.toJson()), R"({"ok":true})");

  try {
    // ok false is well formed but is a refusal, so it raises NativeServiceError rather than
    // DecodingError.
    NativeApiOk::fromJson(parseJson(R"({"ok":false})"));
    ADD_FAILURE() << "an acknowledgement with ok false decoded";
  } catch (const NativeServiceError& error) {
    EXPECT_EQ(error, NativeServiceError::invalidResponse());
  }

  // A missing "ok", a null, a number, a string, an array and a bare boolean are all shape errors,
  // so none of them counts as an acknowledgement.
  const char* malformed[] = {R"({})",     R"({"ok":null})", R"({"ok":1})", R"({"ok":"true"})",
                             R"([true])", R"(true)"};
  for (const char* text : malformed) {
    EXPECT_THROW(NativeApiOk::fromJson(parseJson(text)), DecodingError) << text;
  }
}

}  // namespace
}  // namespace halvo
