/*
 * Keeps token buckets for each caller, one per rate class, in two separate tables: one keyed by
 * user id, one by peer address. Both public checks share one template that, under a single mutex,
 * finds or creates the caller's entry, refills the bucket it needs for the time passed since its
 * last refill, and takes a token or returns the wait in milliseconds.
 */
#include "rate_limit/rate_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "rate_limit/retry_delay.hpp"

namespace orvo {

void RateLimiter::Bucket::refill(Clock::time_point now) {
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now - last).count());
  const double sum = tokens + elapsed * rate;
  // With an infinite capacity the rate is infinite too, and zero elapsed time makes the product
  // NaN; the bucket then counts as full.
  tokens = std::isnan(sum) ? capacity : std::min(capacity, sum);
  last = now;
}

bool RateLimiter::Bucket::full_at(Clock::time_point now) const {
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now - last).count());
  // Negated so that NaN counts as full, as in refill.
  return !(tokens + elapsed * rate < capacity);
}

std::uint64_t RateLimiter::Bucket::retry_after_ms() const {
  // With 0.25 tokens at 2 per second, 0.75 is short: 375 ms before conversion.
  return retry_delay_ms(std::max(0.0, 1.0 - tokens) / rate * 1000.0);
}

RateLimiter::RateLimiter(double read, double write, double send, double typing, Now now,
                         std::size_t max_callers)
    : read_(read),
      write_(write),
      send_(send),
      typing_(typing),
      now_(std::move(now)),
      users_(max_callers),
      peers_(max_callers) {}

RateLimiter RateLimiter::new_tiered(double read, double write, double send, double typing, Now now,
                                    std::size_t max_callers) {
  return RateLimiter(read, write, send, typing, std::move(now), max_callers);
}

RateLimiter::Bucket RateLimiter::make_bucket(double capacity, Clock::time_point now) const {
  // Starts full and refills in a minute: a capacity of 120 gains 2 tokens a second.
  return Bucket{capacity, capacity, capacity / 60.0, now};
}

std::optional<std::uint64_t> RateLimiter::check_class(std::uint64_t user_id, RateClass rate_class) {
  return check(users_, user_id, rate_class);
}

std::optional<std::uint64_t> RateLimiter::check_peer_class(const net::Ipv6Bytes& peer,
                                                           RateClass rate_class) {
  return check(peers_, peer, rate_class);
}

template <typename Key>
std::optional<std::uint64_t> RateLimiter::check(RecentTable<Key, Entry>& table, const Key& key,
                                                RateClass rate_class) {
  const std::lock_guard lock(mutex_);
  const auto now = now_();
  // Callers are forgotten once idle long enough to be full again: a client that makes up
  // addresses (or, in development mode, user ids) cannot grow the table without bound.
  Entry& entry = table.touch(
      key,
      [&] {
        return Entry{make_bucket(read_, now), make_bucket(write_, now), make_bucket(send_, now),
                     make_bucket(typing_, now)};
      },
      [&](const Entry& idle) {
        // All four must be full: dropping an entry with a drained bucket would hand the caller
        // fresh full ones.
        return idle.read.full_at(now) && idle.write.full_at(now) && idle.send.full_at(now) &&
               idle.typing.full_at(now);
      });
  const auto take = [now](Bucket& bucket) -> std::optional<std::uint64_t> {
    bucket.refill(now);
    if (bucket.tokens < 1.0) return bucket.retry_after_ms();
    bucket.tokens -= 1.0;
    return std::nullopt;
  };
  switch (rate_class) {
    case RateClass::Read:
      return take(entry.read);
    case RateClass::Typing:
      return take(entry.typing);
    case RateClass::Write:
      return take(entry.write);
    case RateClass::Send: {
      // Both buckets are checked before either pays, so a send refused by its own bucket costs no
      // write token.
      entry.write.refill(now);
      if (entry.write.tokens < 1.0) return entry.write.retry_after_ms();
      entry.send.refill(now);
      if (entry.send.tokens < 1.0) return entry.send.retry_after_ms();
      entry.write.tokens -= 1.0;
      entry.send.tokens -= 1.0;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace orvo
