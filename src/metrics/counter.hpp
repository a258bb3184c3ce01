#pragma once
// Counter and Gauge: one atomic each, updated without a lock from any thread; SpreadCount for
// counts that every call moves. Readings are
// relaxed: a scrape sees every update that happened before it began, and perhaps some after.

#include <array>
#include <atomic>
#include <cstddef>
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

// A count of things in flight that many threads move at once, on every call: each thread adds
// into a slot on a cache line of its own, so that threads on different processors do not take
// the line from each other; a reading sums the slots. A thing counted in on one thread and out
// on another can make a reading taken between the two slots' updates one low, so a reading
// below zero is shown as zero.
class SpreadCount {
 public:
  void add(std::int64_t amount) noexcept {
    slots_[this_thread_slot()].value.fetch_add(amount, std::memory_order_relaxed);
  }
  std::int64_t value() const noexcept {
    std::int64_t sum = 0;
    for (const Slot& slot : slots_) sum += slot.value.load(std::memory_order_relaxed);
    return sum > 0 ? sum : 0;
  }

 private:
  // Enough for the server's threads (at most 2P + 4) on a small machine; beyond that threads
  // share slots, which is still correct.
  static constexpr std::size_t kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<std::int64_t> value{0};
  };
  static std::size_t this_thread_slot() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }
  std::array<Slot, kSlots> slots_{};
};

}  // namespace orvo::metrics
