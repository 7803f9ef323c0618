#pragma once

#include <optional>
#include <stdexcept>

namespace halvo {

// The closed set of failures of native requests. Each case has one fixed user-facing sentence,
// which is what() and what the settings view and the sign-in banner show.
class NativeServiceError : public std::runtime_error {
 public:
  enum class Case {
    rejected,         // the server answered with an HTTP status that settles nothing else
    signedOut,        // there is no usable session, or the server ended it
    unavailable,      // the server could not be reached or answered with a transient failure
    invalidResponse,  // the answer did not have the expected shape
  };

  static NativeServiceError rejected(int status);
  static NativeServiceError signedOut();
  static NativeServiceError unavailable();
  static NativeServiceError invalidResponse();

  Case errorCase() const { return case_; }
  // The HTTP status of a rejected request; none for the other cases.
  std::optional<int> status() const;

  friend bool operator==(const NativeServiceError& a, const NativeServiceError& b) {
    return a.case_ == b.case_ && a.status_ == b.status_;
  }

 private:
  NativeServiceError(Case errorCase, int status);

  Case case_;
  int status_;  // 0 except for rejected
};

}  // namespace halvo
