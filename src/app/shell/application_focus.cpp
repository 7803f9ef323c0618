#include "app/shell/application_focus.h"

#include <utility>

namespace halvo {

ApplicationFocus::ApplicationFocus(Executor& executor, std::function<bool()> anyWindowActive,
                                   std::function<void()> didBecomeActive)
    : executor_(executor), anyWindowActive_(std::move(anyWindowActive)), didBecomeActive_(std::move(didBecomeActive)) {}

ApplicationFocus::~ApplicationFocus() {
  if (pending_) executor_.cancelTimer(*pending_);
}

void ApplicationFocus::focusChanged() {
  // Every change starts the wait again, so a move between windows is judged by where it ended.
  if (pending_) executor_.cancelTimer(*pending_);
  pending_ = executor_.postAfter(kSettle, [this]() { settle(); });
}

void ApplicationFocus::settle() {
  pending_.reset();
  const bool now = anyWindowActive_();
  const bool became = now && !active_;
  active_ = now;
  if (became && didBecomeActive_) didBecomeActive_();
}

}  // namespace halvo
