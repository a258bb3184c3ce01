#pragma once
// The deadlines of a periodic background task: the first one a whole period after the start
// (the immediate tick is consumed without work), then every period after the previous deadline,
// so ticks missed while the process could not run are made up at once, one after another.

#include <chrono>

namespace orvo {

class PeriodicSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  PeriodicSchedule(Clock::time_point start, Clock::duration period)
      : next_(start + period), period_(period) {}

  // The next deadline; each call moves one period on.
  Clock::time_point next() {
    const auto deadline = next_;
    next_ += period_;
    return deadline;
  }

 private:
  Clock::time_point next_;
  Clock::duration period_;
};

}  // namespace orvo
