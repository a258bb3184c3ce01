/*
 * Keeps the times of allowed events per key and refuses a new one while the limit's worth of them
 * is still inside the window.
 */
#include "rate_limit/window_limiter.hpp"

#include <algorithm>
#include <utility>

#include "rate_limit/retry_delay.hpp"

namespace orvo {

WindowLimiter::WindowLimiter(std::size_t limit, Clock::duration window, std::size_t max_keys,
                             Now now)
    : limit_(std::max<std::size_t>(limit, 1)),
      window_(window),
      now_(std::move(now)),
      keys_(max_keys) {}

std::optional<std::uint64_t> WindowLimiter::check(const std::string& key) {
  const std::lock_guard lock(mutex_);
  const auto now = now_();
  // The comparison is strict, so an event exactly one window old no longer counts.
  const auto inside = [&](Clock::time_point at) { return now - at < window_; };
  Times& times = keys_.touch(
      key, [] { return Times{}; },
      [&](const Times& idle) { return idle.empty() || !inside(idle.back()); });
  std::erase_if(times, [&](Clock::time_point at) { return !inside(at); });
  // Times are appended in order, so the front leaves first: with limit 2, window 10 s and events
  // at 0 and 4, a call at 7 waits 3000 ms.
  if (times.size() >= limit_) {
    return retry_delay_ms(
        std::chrono::duration<double, std::milli>(times.front() + window_ - now).count());
  }
  times.push_back(now);
  return std::nullopt;
}

std::size_t WindowLimiter::size() {
  const std::lock_guard lock(mutex_);
  return keys_.size();
}

}  // namespace orvo
