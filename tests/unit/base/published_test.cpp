#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/published.h"

namespace halvo {
namespace {

TEST(Published, TellsEverySubscriberOfEveryAssignmentUntilUnsubscribed) {
  Published<std::string> status("idle");
  std::vector<std::string> first;
  std::vector<std::string> second;
  auto a = status.subscribe([&](const std::string& v) { first.push_back(v); });
  std::optional<Subscription> b = status.subscribe([&](const std::string& v) { second.push_back(v); });
  status = "linking";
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
  self = count.subscribe([&](const int&) {
    ++told;
    self.reset();
  });
  count = 1;
  count = 2;
  EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace halvo
