/*
 * Checks how Published<T> notifies its subscribers. Every assignment is delivered to each
 * subscriber still holding a live Subscription, even when the value is equal to the last one. A
 * subscriber keeps hearing values until its Subscription is destroyed. Delivery also has to stay
 * correct when a subscriber unsubscribes, assigns a new value, or destroys the Published while it
 * is being notified.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/published.h"

namespace halvo {
namespace {

// The second assignment repeats the value, yet `first` records it twice, so equal values are not
// filtered out.
TEST(Published, TellsEverySubscriberOfEveryAssignmentUntilUnsubscribed) {
  Published<std::string> status("idle");
  std::vector<std::string> first;
  std::vector<std::string> second;
  auto a = status.subscribe([&](const std::string& v) { first.push_back(v); });
  // This Subscription is held in an optional so that reset() can destroy it partway through the
  // test.
  std::optional<Subscription> b = status.subscribe([&](const std::string& v) { second.push_back(v); });
  status = "linking";
  // Destroying the Subscription ends delivery to `second`, so the next assignment reaches only
  // `first`.
  b.reset();
  status = "linking";
  EXPECT_EQ(first, (std::vector<std::string>{"linking", "linking"}));
  EXPECT_EQ(second, (std::vector<std::string>{"linking"}));
  EXPECT_EQ(status.get(), "linking");
}

TEST(Published, ASubscriberMayUnsubscribeWhileBeingTold) {
  Published<int> count(0);
  Subscription self;
  int told = 0;
  // The handler destroys its own Subscription while it is being notified. The assignment of 2 must
  // then find it gone, so `told` stays at 1 rather than 2.
  self = count.subscribe([&](const int&) {
    ++told;
    self.reset();
  });
  count = 1;
  count = 2;
  EXPECT_EQ(told, 1);
}

// A subscriber that assigns while being told (one that corrects a value) must not make a later
// subscriber hear the correction twice and the original never.
TEST(Published, EverySubscriberHearsEveryValueInOrderWhenOneAssignsWhileBeingTold) {
  Published<int> level(0);
  std::vector<int> first;
  std::vector<int> second;
  std::vector<int> readBySecond;
  auto clamp = level.subscribe([&](const int& v) {
    first.push_back(v);
    // On 25 this handler assigns 10 before `watch` has heard 25. The nested assignment is
    // delivered only after the current round ends, which keeps the order 5, 25, 10 for both
    // subscribers.
    if (v > 10) level = 10;
  });
  auto watch = level.subscribe([&](const int& v) {
    second.push_back(v);
    readBySecond.push_back(level.get());
  });
  level = 5;
  // Trace: clamp hears 25 and sets the value to 10. Watch then hears 25, but get() already returns
  // 10. After that, both subscribers hear 10.
  level = 25;
  EXPECT_EQ(first, (std::vector<int>{5, 25, 10}));
  EXPECT_EQ(second, (std::vector<int>{5, 25, 10}));
  // Reading the state while being told gives the latest value, already corrected.
  EXPECT_EQ(readBySecond, (std::vector<int>{5, 10, 10}));
  EXPECT_EQ(level.get(), 10);
}

TEST(Published, ASubscriberMayDestroyThePublishedValueWhileBeingTold) {
  auto owner = std::make_unique<Published<std::string>>("open");
  std::vector<std::string> told;
  auto closer = owner->subscribe([&](const std::string& v) {
    told.push_back("closer " + v);
    // This handler destroys the Published that is notifying it. `later` still hears "closing", so
    // delivery must go on without touching the destroyed object.
    owner.reset();
  });
  auto later = owner->subscribe([&](const std::string& v) { told.push_back("later " + v); });
  owner->set("closing");
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(told, (std::vector<std::string>{"closer closing", "later closing"}));
}

}  // namespace
}  // namespace halvo
