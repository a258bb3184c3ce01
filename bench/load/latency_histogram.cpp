/*
 * Counts latencies in buckets that widen with the value, and reads percentiles back from the
 * counts. `index_of` picks the bucket and `middle_of` turns it back into nanoseconds, so a change
 * to one needs the matching change in the other.
 */
#include "latency_histogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace orvo::load {

namespace {
constexpr std::uint64_t kExact = 64;
}

std::size_t LatencyHistogram::index_of(std::uint64_t ns) {
  if (ns < kExact) return ns;
  const unsigned msb = 63u - static_cast<unsigned>(std::countl_zero(ns));
  // The six bits below the highest one choose the bucket: 1000 ns has msb 9, so 1000 >> 3 is 125,
  // sub is 61 and the index 4 * 64 + 61 = 317.
  const std::uint64_t sub = (ns >> (msb - kSubBits)) & (kExact - 1);
  return (msb - kSubBits + 1) * kExact + sub;
}

double LatencyHistogram::middle_of(std::size_t index) {
  if (index < kExact) return static_cast<double>(index);
  const std::size_t shift = index / kExact - 1;
  // Index 317 gives shift 3 and 125 << 3 = 1000; the middle of 1000 to 1007 is 1003.5.
  const double lower = static_cast<double>((kExact + index % kExact) << shift);
  return lower + static_cast<double>((std::uint64_t{1} << shift) - 1) / 2.0;
}

void LatencyHistogram::record(std::chrono::nanoseconds latency) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(latency.count(), 0));
  ++buckets_[index_of(ns)];
  ++count_;
  max_ns_ = std::max(max_ns_, ns);
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
  for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  max_ns_ = std::max(max_ns_, other.max_ns_);
}

double LatencyHistogram::percentile_us(double p) const {
  if (count_ == 0) return 0;
  const auto rank = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::ceil(p * static_cast<double>(count_))));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    seen += buckets_[i];
    // A bucket's middle can lie above the largest recording, hence the cap.
    if (seen >= rank) return std::min(middle_of(i), static_cast<double>(max_ns_)) / 1000.0;
  }
  return max_us();
}

}  // namespace orvo::load
