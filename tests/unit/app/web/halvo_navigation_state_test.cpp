/*
 * Checks HalvoNavigationState, which keeps one current navigation token and a bounded queue of
 * tokens it displaced, and decides whether a failure is worth reporting. Each case drives it only
 * through begin, current, replaced and isReportableFailure, and checks the state those calls leave
 * behind.
 */
#include "app/web/halvo_navigation_state.h"

#include <gtest/gtest.h>

#include <optional>

namespace halvo {
namespace {

using Kind = NavigationError::Kind;

// Wraps a plain number as a token so cases read as nav(1), nav(2). Equal numbers compare equal,
// which every expectation relies on.
NavigationToken nav(std::uint64_t value) { return NavigationToken(value); }
// Every failure carries the same message, so only the kind can change the answer.
NavigationError failure(Kind kind) { return NavigationError{kind, "failed"}; }

TEST(HalvoNavigationState, BeginMakesANavigationCurrentAndRemembersTheOneItReplaced) {
  HalvoNavigationState state;
  EXPECT_EQ(state.current(), std::nullopt);
  state.begin(nav(1));
  EXPECT_EQ(state.current(), nav(1));
  EXPECT_TRUE(state.replaced().empty());
  state.begin(nav(2));
  EXPECT_EQ(state.current(), nav(2));
  EXPECT_EQ(state.replaced(), std::deque<NavigationToken>{nav(1)});
}

// A none token, and the token that is already current, each leave the state untouched. nav(1) is
// refused because it is still in the replaced queue.
TEST(HalvoNavigationState, BeginIgnoresNoneTheCurrentOneAndReplacedOnes) {
  HalvoNavigationState state;
  state.begin(nav(1));
  state.begin(nav(2));
  state.begin(std::nullopt);
  state.begin(nav(2));
  state.begin(nav(1));  // superseded: never current again
  EXPECT_EQ(state.current(), nav(2));
  EXPECT_EQ(state.replaced(), std::deque<NavigationToken>{nav(1)});
}

TEST(HalvoNavigationState, RemembersThirtyTwoReplacedNavigations) {
  HalvoNavigationState state;
  for (std::uint64_t i = 1; i <= 33; ++i) state.begin(nav(i));
  // 32 replaced (1 to 32), the 33rd current.
  ASSERT_EQ(state.replaced().size(), 32U);
  EXPECT_EQ(state.replaced().front(), nav(1));
  // Before this call, replaced holds 1 to 32 and 33 is current. Beginning 34 appends 33 and drops
  // the oldest, so the queue becomes 2 to 33 and stays 32 long.
  state.begin(nav(34));
  ASSERT_EQ(state.replaced().size(), 32U);
  EXPECT_EQ(state.replaced().front(), nav(2));
  EXPECT_EQ(state.replaced().back(), nav(33));

  // The first one is forgotten: a late failure for it changes nothing, and since it is no
  // longer known as replaced it could begin again.
  EXPECT_FALSE(state.isReportableFailure(failure(Kind::other), nav(1)));
  state.begin(nav(1));
  EXPECT_EQ(state.current(), nav(1));
}

// With nav(2) current and nav(1) replaced, only the kinds other and timedOut on the current token
// report. A none token does not match a real current one.
TEST(HalvoNavigationState, OnlyRealFailuresOfTheCurrentNavigationAreReportable) {
  HalvoNavigationState state;
  state.begin(nav(1));
  state.begin(nav(2));
  const struct {
    const char* name;
    std::optional<NavigationToken> navigation;
    Kind kind;
    bool reportable;
  } cases[] = {
      {"current, other error", nav(2), Kind::other, true},
      {"current, timed out", nav(2), Kind::timedOut, true},
      {"current, cancelled", nav(2), Kind::cancelled, false},
      {"current, interrupted by policy", nav(2), Kind::interruptedByPolicy, false},
      {"replaced", nav(1), Kind::other, false},
      {"unknown", nav(7), Kind::other, false},
      {"none while one is current", std::nullopt, Kind::other, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state.isReportableFailure(failure(c.kind), c.navigation), c.reportable) << c.name;
  }
  // Asked twice about a replaced one, the answer stays.
  EXPECT_FALSE(state.isReportableFailure(failure(Kind::other), nav(1)));
}

// With nothing begun, current is none and a none failure matches it, so it reports unless its kind
// never reports. A real token does not match none.
TEST(HalvoNavigationState, TwoNonesCountAsTheSameNavigation) {
  const HalvoNavigationState state;
  EXPECT_TRUE(state.isReportableFailure(failure(Kind::other), std::nullopt));
  EXPECT_FALSE(state.isReportableFailure(failure(Kind::cancelled), std::nullopt));
  EXPECT_FALSE(state.isReportableFailure(failure(Kind::other), nav(1)));
}

}  // namespace
}  // namespace halvo
