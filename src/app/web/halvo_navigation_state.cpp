/*
 * Tracks the current main-frame navigation and a bounded, oldest-first list of the navigations it
 * replaced, so that failures are judged only against the current one.
 */
#include "app/web/halvo_navigation_state.h"

#include <algorithm>

namespace halvo {

void HalvoNavigationState::begin(std::optional<NavigationToken> navigation) {
  if (!navigation || navigation == current_) return;
  if (std::find(replaced_.begin(), replaced_.end(), *navigation) != replaced_.end()) return;
  if (current_) {
    replaced_.push_back(*current_);
    // Past 32 entries the oldest is forgotten, after which that token could become current again.
    if (replaced_.size() > kReplacedLimit) replaced_.pop_front();
  }
  current_ = navigation;
}

bool HalvoNavigationState::isReportableFailure(const NavigationError& error,
                                               std::optional<NavigationToken> navigation) const {
  if (navigation != current_) return false;
  switch (error.kind) {
    case NavigationError::Kind::cancelled:
    case NavigationError::Kind::interruptedByPolicy: return false;
    case NavigationError::Kind::timedOut:
    case NavigationError::Kind::other: return true;
  }
  // Reached only for a kind outside the listed cases, and such a failure counts as reportable.
  return true;
}

}  // namespace halvo
