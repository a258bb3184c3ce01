#include "rate_limit/rate_limiter.hpp"
#include "rate_limit/window_limiter.hpp"

#include <gtest/gtest.h>

namespace orvo {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  RateLimiter::Clock::time_point now{};
  RateLimiter::Now source() {
    return [this] { return now; };
  }
};

net::Ipv6Bytes address(std::uint8_t last) {
  net::Ipv6Bytes bytes{};
  bytes[15] = last;
  return bytes;
}

TEST(RateLimiter, Classification) {
  const std::vector<std::pair<const char*, RateClass>> cases{
      {"typing.relay", RateClass::Typing},
      {"message.send", RateClass::Send},
      {"user.get", RateClass::Read},
      {"channel.member.list", RateClass::Read},
      {"message.search", RateClass::Read},
      {"comment.search", RateClass::Read},
      {"rpc.health", RateClass::Read},
      {"rpc.discover", RateClass::Read},
      {"system.metrics", RateClass::Read},
      {"group.members.resolve", RateClass::Read},
      {"collab.users.available", RateClass::Read},
      {"read.unread_counts", RateClass::Read},
      {"list", RateClass::Read},
      {"system.ping", RateClass::Write},
      {"user.me", RateClass::Write},
      {"channel.find_dm", RateClass::Write},
      {"message.list_pinned", RateClass::Write},
      {"comment.create", RateClass::Write},
      {"<missing>", RateClass::Write},
      {"user.GET", RateClass::Write},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(classify_method(name), expected) << name;
}

TEST(RateLimiter, ReadBurstThenRefusalThenRefill) {
  FakeClock clock;
  auto limiter = RateLimiter::new_tiered(600, 60, 60, 60, clock.source());
  for (int i = 0; i < 600; ++i) ASSERT_FALSE(limiter.check_class(1, RateClass::Read)) << i;
  const auto retry = limiter.check_class(1, RateClass::Read);
  ASSERT_TRUE(retry);
  EXPECT_EQ(*retry, 100u);
  clock.now += 50ms;
  EXPECT_EQ(limiter.check_class(1, RateClass::Read), 50u);
  clock.now += 50ms;
  EXPECT_FALSE(limiter.check_class(1, RateClass::Read));
  EXPECT_TRUE(limiter.check_class(1, RateClass::Read));
  // Another user has a budget of its own.
  EXPECT_FALSE(limiter.check_class(2, RateClass::Read));
}

TEST(RateLimiter, WriteBucketIsSeparateFromReadsAndTyping) {
  FakeClock clock;
  auto limiter = RateLimiter::new_tiered(600, 60, 60, 60, clock.source());
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.check_class(1, RateClass::Typing));
  EXPECT_EQ(limiter.check_class(1, RateClass::Typing), 1000u);
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.check_class(1, RateClass::Write));
  EXPECT_EQ(limiter.check_class(1, RateClass::Write), 1000u);
  EXPECT_FALSE(limiter.check_class(1, RateClass::Read));
}

TEST(RateLimiter, SendTakesFromBothBucketsOrNeither) {
  FakeClock clock;
  auto limiter = RateLimiter::new_tiered(600, 60, 60, 60, clock.source());
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.check_class(1, RateClass::Write));
  // Write is empty: refused with its delay, the send bucket keeps its tokens.
  EXPECT_EQ(limiter.check_class(1, RateClass::Send), 1000u);
  clock.now += 60s;
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.check_class(1, RateClass::Send)) << i;
  EXPECT_TRUE(limiter.check_class(1, RateClass::Send));
  EXPECT_TRUE(limiter.check_class(1, RateClass::Write));  // the sends used the write bucket too
}

TEST(RateLimiter, SendBucketEmptyLeavesWriteBucketAlone) {
  FakeClock clock;
  auto limiter = RateLimiter::new_tiered(600, 120, 60, 60, clock.source());
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.check_class(1, RateClass::Send));
  EXPECT_EQ(limiter.check_class(1, RateClass::Send), 1000u);
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.check_class(1, RateClass::Write)) << i;
  EXPECT_TRUE(limiter.check_class(1, RateClass::Write));
}

TEST(RateLimiter, DelayIsNeverZeroAndClockGoingBackIsHarmless) {
  FakeClock clock;
  clock.now += 1h;
  auto limiter = RateLimiter::new_tiered(600, 60, 60, 60, clock.source());
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.check_class(1, RateClass::Write));
  clock.now += 999999us;  // one token minus a microsecond
  const auto retry = limiter.check_class(1, RateClass::Write);
  ASSERT_TRUE(retry);
  EXPECT_EQ(*retry, 1u);
  clock.now -= 10s;
  EXPECT_TRUE(limiter.check_class(1, RateClass::Write));
}

// Peers without a user have the same budgets, one set per address, apart from users' budgets.
TEST(RateLimiter, PeersHaveBudgetsOfTheirOwn) {
  FakeClock clock;
  auto limiter = RateLimiter::new_tiered(600, 60, 60, 60, clock.source());
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.check_peer_class(address(1), RateClass::Write));
  EXPECT_EQ(limiter.check_peer_class(address(1), RateClass::Write), 1000u);
  EXPECT_FALSE(
      limiter.check_peer_class(address(1), RateClass::Read));  // the read bucket is untouched
  EXPECT_FALSE(limiter.check_peer_class(address(2), RateClass::Write));
  EXPECT_FALSE(limiter.check_class(1, RateClass::Write));
  clock.now += 1s;
  EXPECT_FALSE(limiter.check_peer_class(address(1), RateClass::Write));
  EXPECT_TRUE(limiter.check_peer_class(address(1), RateClass::Write));
}

// Forgetting a caller must never hand a spent budget back early: only callers whose buckets
// are full again are forgotten, and beyond the cap the least recently seen.
TEST(RateLimiter, CallersAreForgottenOnlyWhenFullOrBeyondTheCap) {
  FakeClock clock;
  auto limiter = RateLimiter::new_tiered(600, 60, 60, 60, clock.source(), 4);
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.check_peer_class(address(1), RateClass::Write));
  clock.now += 30s;  // half refilled
  for (std::uint8_t peer = 2; peer < 5; ++peer)
    ASSERT_FALSE(limiter.check_peer_class(address(peer), RateClass::Write));
  for (int i = 0; i < 30; ++i)
    ASSERT_FALSE(limiter.check_peer_class(address(1), RateClass::Write)) << i;
  EXPECT_TRUE(limiter.check_peer_class(address(1), RateClass::Write));

  // Five peers in a table of four: the least recently seen (peer 2, not yet full) goes.
  for (int i = 0; i < 59; ++i) ASSERT_FALSE(limiter.check_peer_class(address(2), RateClass::Write));
  ASSERT_TRUE(limiter.check_peer_class(address(2), RateClass::Write));
  for (std::uint8_t peer : {3, 4, 1, 5}) limiter.check_peer_class(address(peer), RateClass::Write);
  EXPECT_FALSE(limiter.check_peer_class(address(2), RateClass::Write)) << "peer 2 starts afresh";

  // Users are kept in a table of their own: a crowd of peers pushes none of them out.
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.check_class(7, RateClass::Write));
  for (std::uint8_t peer = 10; peer < 20; ++peer)
    limiter.check_peer_class(address(peer), RateClass::Write);
  EXPECT_TRUE(limiter.check_class(7, RateClass::Write));
}

// Sign-in requests: at most 5 per key in any 15 minutes, a sliding window.
TEST(WindowLimiter, FiveInAnyFifteenMinutes) {
  FakeClock clock;
  WindowLimiter limiter(5, 15min, 100, clock.source());
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(limiter.check("ann")) << i;
    clock.now += 1min;
  }
  // Now 5 minutes after the first: it leaves the window in 10.
  EXPECT_EQ(limiter.check("ann"), 600000u);
  EXPECT_FALSE(limiter.check("bob"));
  clock.now += 10min - 1ms;
  EXPECT_EQ(limiter.check("ann"), 1u);
  clock.now += 1ms;
  EXPECT_FALSE(limiter.check("ann"));
  EXPECT_EQ(limiter.check("ann"), 60000u) << "one slot came free, not five";
  clock.now += 1h;
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(limiter.check("ann")) << i;
  EXPECT_TRUE(limiter.check("ann"));
}

// A stream of made-up keys leaves behind only those still inside the window, and never more
// than the cap; a key inside its window is not forgotten, however many came after it.
TEST(WindowLimiter, MemoryIsBounded) {
  FakeClock clock;
  WindowLimiter limiter(2, 15min, 1000, clock.source());
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(limiter.check("victim"));
  for (int i = 0; i < 800; ++i) {
    ASSERT_FALSE(limiter.check("made-up-" + std::to_string(i)));
    clock.now += 1s;
  }
  EXPECT_EQ(limiter.size(), 801u);
  EXPECT_TRUE(limiter.check("victim")) << "still inside its window";
  clock.now += 2min;  // 920 s: the keys of the first 21 seconds have left their window
  ASSERT_FALSE(limiter.check("new"));
  EXPECT_EQ(limiter.size(), 801u - 21u + 1u);
  for (int i = 0; i < 5000; ++i) ASSERT_FALSE(limiter.check("flood-" + std::to_string(i)));
  EXPECT_EQ(limiter.size(), 1000u);
}

}  // namespace
}  // namespace orvo
