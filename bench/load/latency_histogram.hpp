#pragma once
// Latencies in constant memory, so that a ten-minute run at full speed costs no more than a
// short one: exact below 64 ns, then 64 buckets per power of two (about 1.6% wide).

#include <chrono>
#include <cstdint>
#include <vector>

namespace orvo::load {

class LatencyHistogram {
 public:
  void record(std::chrono::nanoseconds latency);
  void merge(const LatencyHistogram& other);

  std::uint64_t count() const { return count_; }
  // The value below which a fraction `p` (0..1) of the recordings lie, in microseconds: the
  // middle of the bucket that holds it. 0 when nothing was recorded.
  double percentile_us(double p) const;
  double max_us() const { return static_cast<double>(max_ns_) / 1000.0; }

 private:
  static constexpr unsigned kSubBits = 6;
  static std::size_t index_of(std::uint64_t ns);
  static double middle_of(std::size_t index);

  std::vector<std::uint64_t> buckets_ = std::vector<std::uint64_t>(64u << kSubBits);
  std::uint64_t count_ = 0;
  std::uint64_t max_ns_ = 0;
};

}  // namespace orvo::load
