#include "util/periodic_schedule.hpp"

#include <gtest/gtest.h>

namespace orvo {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicSchedule, FirstTickOnePeriodAfterStartThenEveryPeriod) {
  const PeriodicSchedule::Clock::time_point start{};
  PeriodicSchedule schedule(start, 1h);
  EXPECT_EQ(schedule.next(), start + 1h);
  EXPECT_EQ(schedule.next(), start + 2h);
  // Deadlines follow the previous deadline, not the time work finished: missed ticks are made
  // up back to back.
  EXPECT_EQ(schedule.next(), start + 3h);
}

}  // namespace
}  // namespace orvo
