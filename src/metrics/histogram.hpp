#pragma once
// Histogram: counts observations into buckets with fixed upper bounds, lock-free. Observations
// are whole numbers in a unit of the caller's choice (microseconds, items), so that the sum
// stays an exact integer; the renderer scales them to the exposed unit.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvo::metrics {

// A consistent-enough reading: `cumulative[i]` counts observations <= bounds[i], and the last
// element (one past the bounds) counts all of them, so it is also the count.
struct HistogramSnapshot {
  std::span<const std::uint64_t> bounds;
  std::vector<std::uint64_t> cumulative;
  std::uint64_t sum = 0;

  std::uint64_t count() const { return cumulative.back(); }
};

class Histogram {
 public:
  // `bounds` are strictly increasing and must outlive the histogram (a static array).
  explicit Histogram(std::span<const std::uint64_t> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // Counts `value` in the first bucket whose bound is >= value, or in the overflow bucket.
  void observe(std::uint64_t value) noexcept;
  HistogramSnapshot snapshot() const;

 private:
  std::span<const std::uint64_t> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // one per bound, then the overflow
  std::atomic<std::uint64_t> sum_{0};
};

}  // namespace orvo::metrics
