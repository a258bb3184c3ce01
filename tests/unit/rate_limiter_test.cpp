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
  for (int i = 0; i < 600; ++i) ASSERT_FALSE(limiter.check_method(1, "user.get")) << i;
  const auto retry = limiter.check_method(1, "user.get");
  ASSERT_TRUE(retry);
  EXPECT_EQ(*retry, 100u);
  clock.now += 50ms;
  EXPECT_EQ(limiter.check_method(1, "user.get"), 50u);
  clock.now += 50ms;
  EXPECT_FALSE(limiter.check_method(1, "user.get"));
  EXPECT_TRUE(limiter.check_method(1, "user.get"));
  // Another user has a budget of its own.
  EXPECT_FALSE(limiter.check_method(2, "user.get"));
}

TEST(RateLimiter, WriteBucketIsSeparateFromReadsAndTyping) {
  FakeClock clock;
  auto limiter = RateLimiter::new_tiered(600, 60, 60, 60, clock.source());
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.check_method(1, "typing.relay"));
  EXPECT_EQ(limiter.check_method(1, "typing.relay"), 1000u);
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.check_method(1, "channel.create"));
  EXPECT_EQ(limiter.check_method(1, "channel.update"), 1000u);
  EXPECT_FALSE(limiter.check_method(1, "user.list"));
}

TEST(RateLimiter, SendTakesFromBothBucketsOrNeither) {
  FakeClock clock;
  auto limiter = RateLimiter::new_tiered(600, 60, 60, 60, clock.source());
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.check_method(1, "channel.update"));
  // Write is empty: refused with its delay, the send bucket keeps its tokens.
  EXPECT_EQ(limiter.check_method(1, "message.send"), 1000u);
  clock.now += 60s;
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.check_method(1, "message.send")) << i;
  EXPECT_TRUE(limiter.check_method(1, "message.send"));
  EXPECT_TRUE(limiter.check_method(1, "system.ping"));  // the sends used the write bucket too
}

TEST(RateLimiter, SendBucketEmptyLeavesWriteBucketAlone) {
  FakeClock clock;
  auto limiter = RateLimiter::new_tiered(600, 120, 60, 60, clock.source());
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.check_method(1, "message.send"));
  EXPECT_EQ(limiter.check_method(1, "message.send"), 1000u);
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.check_method(1, "channel.update")) << i;
  EXPECT_TRUE(limiter.check_method(1, "channel.update"));
}

TEST(RateLimiter, DelayIsNeverZeroAndClockGoingBackIsHarmless) {
  FakeClock clock;
  clock.now += 1h;
  auto limiter = RateLimiter::new_tiered(600, 60, 60, 60, clock.source());
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.check_method(1, "x.y"));
  clock.now += 999999us;  // one token minus a microsecond
  const auto retry = limiter.check_method(1, "x.y");
  ASSERT_TRUE(retry);
  EXPECT_EQ(*retry, 1u);
  clock.now -= 10s;
  EXPECT_TRUE(limiter.check_method(1, "x.y"));
}

// Peers without a user have the same budgets, one set per address, apart from users' budgets.
TEST(RateLimiter, PeersHaveBudgetsOfTheirOwn) {
  FakeClock clock;
  auto limiter = RateLimiter::new_tiered(600, 60, 60, 60, clock.source());
  for (int i = 0; i < 60; ++i)
    ASSERT_FALSE(limiter.check_peer(address(1), "auth.request_magic_link"));
  EXPECT_EQ(limiter.check_peer(address(1), "auth.whoami"), 1000u);
  EXPECT_FALSE(limiter.check_peer(address(1), "rpc.health"));  // the read bucket is untouched
  EXPECT_FALSE(limiter.check_peer(address(2), "auth.whoami"));
  EXPECT_FALSE(limiter.check_method(1, "auth.whoami"));
  clock.now += 1s;
  EXPECT_FALSE(limiter.check_peer(address(1), "auth.whoami"));
  EXPECT_TRUE(limiter.check_peer(address(1), "auth.whoami"));
}

// Forgetting a caller must never hand a spent budget back early: only callers whose buckets
// are full again are forgotten, and beyond the cap the least recently seen.
TEST(RateLimiter, CallersAreForgottenOnlyWhenFullOrBeyondTheCap) {
  FakeClock clock;
  auto limiter = RateLimiter::new_tiered(600, 60, 60, 60, clock.source(), 4);
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.check_peer(address(1), "x.y"));
  clock.now += 30s;  // half refilled
  for (std::uint8_t peer = 2; peer < 5; ++peer)
    ASSERT_FALSE(limiter.check_peer(address(peer), "x.y"));
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(limiter.check_peer(address(1), "x.y")) << i;
  EXPECT_TRUE(limiter.check_peer(address(1), "x.y"));

  // Five peers in a table of four: the least recently seen (peer 2, not yet full) goes.
  for (int i = 0; i < 59; ++i) ASSERT_FALSE(limiter.check_peer(address(2), "x.y"));
  ASSERT_TRUE(limiter.check_peer(address(2), "x.y"));
  for (std::uint8_t peer : {3, 4, 1, 5}) limiter.check_peer(address(peer), "x.y");
  EXPECT_FALSE(limiter.check_peer(address(2), "x.y")) << "peer 2 starts afresh";

  // Users are kept in a table of their own: a crowd of peers pushes none of them out.
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(limiter.check_method(7, "x.y"));
  for (std::uint8_t peer = 10; peer < 20; ++peer) limiter.check_peer(address(peer), "x.y");
  EXPECT_TRUE(limiter.check_method(7, "x.y"));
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
