#pragma once
// Counter and Gauge: one atomic each, updated without a lock from any thread. Readings are
// relaxed: a scrape sees every update that happened before it began, and perhaps some after.

#include <atomic>
#include <cstdint>

namespace orvo::metrics {

// Only goes up; wraps after 2^64 increments, which no process lives to see.
class Counter {
 public:
  void add(std::uint64_t amount = 1) noexcept {
    value_.fetch_add(amount, std::memory_order_relaxed);
  }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void add(std::int64_t amount) noexcept { value_.fetch_add(amount, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

}  // namespace orvo::metrics
