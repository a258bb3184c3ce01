#include "metrics/histogram.hpp"

#include <algorithm>

namespace orvo::metrics {

Histogram::Histogram(std::span<const std::uint64_t> bounds)
    : bounds_(bounds),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::observe(std::uint64_t value) noexcept {
  const auto slot = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  buckets_[static_cast<std::size_t>(slot)].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

HistogramSnapshot Histogram::snapshot() const {
  HistogramSnapshot snapshot{bounds_, std::vector<std::uint64_t>(bounds_.size() + 1), 0};
  // Buckets are stored apart and summed here, so every reading is cumulative and its last
  // bucket equals its count however observations interleave with the reading.
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    snapshot.cumulative[i] = running;
  }
  snapshot.sum = sum_.load(std::memory_order_relaxed);
  return snapshot;
}

}  // namespace orvo::metrics
