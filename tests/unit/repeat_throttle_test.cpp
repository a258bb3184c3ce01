#include "util/repeat_throttle.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace orvo {
namespace {

using std::chrono::milliseconds;

TEST(RepeatThrottle, OneReportPerIntervalCarryingTheRepeatsHeldBack) {
  RepeatThrottle throttle(std::chrono::seconds(1));
  const auto start = RepeatThrottle::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(throttle.admit(start), std::optional<std::uint64_t>(0));
  // Ten failures a second, as an accept loop that pauses 100 ms makes them.
  for (int i = 1; i < 10; ++i)
    EXPECT_EQ(throttle.admit(start + milliseconds(100 * i)), std::nullopt);
  EXPECT_EQ(throttle.admit(start + milliseconds(999)), std::nullopt);
  EXPECT_EQ(throttle.admit(start + milliseconds(1000)), std::optional<std::uint64_t>(10));
  // The interval counts from the last report, and the count starts again after it.
  EXPECT_EQ(throttle.admit(start + milliseconds(1500)), std::nullopt);
  EXPECT_EQ(throttle.admit(start + milliseconds(5000)), std::optional<std::uint64_t>(1));
  EXPECT_EQ(throttle.admit(start + milliseconds(9000)), std::optional<std::uint64_t>(0));
}

}  // namespace
}  // namespace orvo
