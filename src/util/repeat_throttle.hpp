#pragma once
// Lets one report through per interval for an event that can repeat very fast, and counts the
// repeats held back in between, so that the next report can say how many there were.

#include <chrono>
#include <cstdint>
#include <optional>

namespace orvo {

class RepeatThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatThrottle(Clock::duration interval) : interval_(interval) {}

  // Nothing when this occurrence is held back (a report was let through less than one interval
  // before `now`); otherwise report it now, together with the number of occurrences held back
  // since the previous report. The first occurrence is always reported.
  std::optional<std::uint64_t> admit(Clock::time_point now) {
    if (last_report_ && now - *last_report_ < interval_) {
      ++held_back_;
      return std::nullopt;
    }
    last_report_ = now;
    const std::uint64_t held_back = held_back_;
    held_back_ = 0;
    return held_back;
  }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_report_;
  std::uint64_t held_back_ = 0;
};

}  // namespace orvo
