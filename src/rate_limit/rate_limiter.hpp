#pragma once
// Per-caller token buckets: cheap reads get a large budget, everything else a small one,
// message sending is capped twice and typing has a budget of its own. Each budget is C calls a
// minute with bursts of up to C. Callers are users, by id, and for calls without a user the
// TCP peers, by address. A caller whose buckets have all refilled is forgotten (it would start
// afresh with full buckets anyway); at most `max_callers` of each kind are kept, the least
// recently seen going first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "net/address.hpp"
#include "rate_limit/rate_class.hpp"
#include "rate_limit/recent_table.hpp"

namespace orvo {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr std::size_t kMaxCallers = 65536;

  static RateLimiter new_tiered(double read, double write, double send, double typing,
                                Now now = Clock::now, std::size_t max_callers = kMaxCallers);

  // Spends from the budgets of `rate_class`. Nothing when allowed; otherwise the delay in
  // milliseconds (at least 1) until the refusing bucket holds a token again. A refusal consumes
  // nothing.
  std::optional<std::uint64_t> check_class(std::uint64_t user_id, RateClass rate_class);
  // The same budgets for a call without a user, kept per peer address.
  std::optional<std::uint64_t> check_peer_class(const net::Ipv6Bytes& peer, RateClass rate_class);

 private:
  struct Bucket {
    double tokens;
    double capacity;
    double rate;  // tokens per second
    Clock::time_point last;

    void refill(Clock::time_point now);
    bool full_at(Clock::time_point now) const;
    std::uint64_t retry_after_ms() const;
  };
  struct Entry {
    Bucket read, write, send, typing;
  };

  RateLimiter(double read, double write, double send, double typing, Now now,
              std::size_t max_callers);
  Bucket make_bucket(double capacity, Clock::time_point now) const;
  template <typename Key>
  std::optional<std::uint64_t> check(RecentTable<Key, Entry>& table, const Key& key,
                                     RateClass rate_class);

  double read_, write_, send_, typing_;
  Now now_;
  std::mutex mutex_;
  RecentTable<std::uint64_t, Entry> users_;
  RecentTable<net::Ipv6Bytes, Entry> peers_;
};

}  // namespace orvo
