#pragma once
// Per-user token buckets: cheap reads get a large budget, everything else a small one,
// message sending is capped twice and typing has a budget of its own. Each budget is C calls a
// minute with bursts of up to C. Entries are created on a user's first call and kept.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace orvo {

enum class RateClass { Read, Write, Send, Typing };

// typing.relay → Typing; message.send → Send (write and send buckets); a name whose last
// dotted segment is a read verb → Read; anything else → Write.
RateClass classify_method(std::string_view method);

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static RateLimiter new_tiered(double read, double write, double send, double typing,
                                Now now = Clock::now);

  // Nothing when allowed; otherwise the delay in milliseconds (at least 1) until the refusing
  // bucket holds a token again. A refusal consumes nothing.
  std::optional<std::uint64_t> check_method(std::uint64_t user_id, std::string_view method);

 private:
  struct Bucket {
    double tokens;
    double capacity;
    double rate;  // tokens per second
    Clock::time_point last;

    void refill(Clock::time_point now);
    std::uint64_t retry_after_ms() const;
  };
  struct Entry {
    Bucket read, write, send, typing;
  };

  RateLimiter(double read, double write, double send, double typing, Now now);
  Bucket make_bucket(double capacity, Clock::time_point now) const;

  double read_, write_, send_, typing_;
  Now now_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;
};

}  // namespace orvo
