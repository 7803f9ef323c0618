#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "platform/web_view.h"

namespace halvo {

// Tells the current main-frame navigation of the main web view from the ones it replaced, so
// that only failures of the current one reach the user. Owned by the web model, never replaced.
class HalvoNavigationState {
 public:
  // Replaced navigations remembered; the oldest is forgotten first.
  static constexpr std::size_t kReplacedLimit = 32;

  // Makes `navigation` the current one, unless it is none, already current, or one that was
  // replaced before: a superseded navigation never becomes current again.
  void begin(std::optional<NavigationToken> navigation);

  // Whether a failure of `navigation` is for the user: only a failure of the current navigation
  // (two nones count as the same), and never a cancelled or policy-interrupted load.
  bool isReportableFailure(const NavigationError& error, std::optional<NavigationToken> navigation) const;

  const std::optional<NavigationToken>& current() const { return current_; }
  // Oldest first.
  const std::deque<NavigationToken>& replaced() const { return replaced_; }

 private:
  std::optional<NavigationToken> current_;
  std::deque<NavigationToken> replaced_;
};

}  // namespace halvo
