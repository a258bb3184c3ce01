#pragma once
// WindowLimiter: at most `limit` allowed events per key within any `window` (a sliding window:
// each key keeps the times of its last `limit` allowed events). A key is forgotten once its
// events have all left the window, and at most `max_keys` keys are kept, the least recently
// used going first, so a client that invents keys cannot grow it without bound. Keys are held
// as given: pass fixed-size ones (a digest) when a client chooses them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rate_limit/recent_table.hpp"

namespace orvo {

class WindowLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  WindowLimiter(std::size_t limit, Clock::duration window, std::size_t max_keys,
                Now now = Clock::now);

  // Nothing when allowed (the event is counted); otherwise the delay in milliseconds (at least
  // 1) until the oldest counted event leaves the window. A refusal is not counted.
  std::optional<std::uint64_t> check(const std::string& key);

  // Keys currently remembered.
  std::size_t size();

 private:
  using Times = std::vector<Clock::time_point>;  // allowed events, oldest first

  std::size_t limit_;
  Clock::duration window_;
  Now now_;
  std::mutex mutex_;
  RecentTable<std::string, Times> keys_;
};

}  // namespace orvo
