#pragma once

#include <exception>
#include <optional>
#include <string>

namespace halvo {

// Why renewing, revoking or storing the installation failed. Every case has one fixed sentence for
// the user (`what()`); callers decide where to show it. Two failures are equal when their cases
// and payloads are equal.
class RenewalFailure : public std::exception {
 public:
  enum class Kind { rejected, unavailable, storage, busy, invalidResponse, accountChanged };

  // The server refused the credential (401, 403 or 428, with the server's code when it gave one),
  // or the stored credential can no longer be used.
  static RenewalFailure rejected(int status, std::optional<std::string> code = std::nullopt);
  // Any other unsuccessful answer, and the client's own back-off and retry limit.
  static RenewalFailure unavailable(int status);
  // The keychain or the lock file failed.
  static RenewalFailure storage();
  // The lock is held elsewhere, or the installation is being revoked.
  static RenewalFailure busy();
  // A stored record or an answer that cannot be used.
  static RenewalFailure invalidResponse();
  // The installation or account is no longer the one the caller expected.
  static RenewalFailure accountChanged();

  Kind kind() const { return kind_; }
  // The HTTP status of `rejected` and `unavailable`; none for the other cases.
  std::optional<int> status() const { return status_; }
  // The server's code of `rejected`, when it gave one.
  const std::optional<std::string>& code() const { return code_; }

  // Whether the failure ends the installation, so that only a new sign-in helps: a changed
  // account, and a refusal with 401, 403 or 428 whatever its code.
  bool requiresSignIn() const;

  // The renewal failure inside a caught exception, or none when it holds another error. Callers
  // that must keep going after a failed request (to save a back-off, to write a status) catch
  // everything first and ask this afterwards.
  static std::optional<RenewalFailure> from(const std::exception_ptr& error);

  const char* what() const noexcept override;

  friend bool operator==(const RenewalFailure& a, const RenewalFailure& b) {
    return a.kind_ == b.kind_ && a.status_ == b.status_ && a.code_ == b.code_;
  }

 private:
  RenewalFailure(Kind kind, std::optional<int> status, std::optional<std::string> code);

  Kind kind_;
  std::optional<int> status_;
  std::optional<std::string> code_;
};

}  // namespace halvo
