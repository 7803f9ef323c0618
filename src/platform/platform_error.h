#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace halvo {

// A failure reported by a platform service, named as the platform names it: an error domain, a
// code within that domain, and a sentence for people (`what()`). Status texts and logs that carry
// "the error's domain and code" read them from here.
class PlatformError : public std::runtime_error {
 public:
  PlatformError(std::string domain, long code, std::string description)
      : std::runtime_error(std::move(description)), domain_(std::move(domain)), code_(code) {}

  const std::string& domain() const { return domain_; }
  long code() const { return code_; }

 private:
  std::string domain_;
  long code_;
};

}  // namespace halvo
