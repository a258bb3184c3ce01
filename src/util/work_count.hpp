#pragma once
// A count of pieces of work under way that another thread can wait to see fall to zero, as a
// stop waits for what was started before it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace orvo {

class WorkCount {
 public:
  using Clock = std::chrono::steady_clock;

  void add() { count_.fetch_add(1); }
  // Every done() matches one earlier add().
  void done() {
    if (count_.fetch_sub(1) == 1) {
      // Taken so that a waiter between its test and its sleep cannot miss the wake-up.
      { const std::lock_guard lock(mutex_); }
      idle_.notify_all();
    }
  }
  std::size_t count() const { return count_.load(); }

  // Returns once the count is zero, or at `deadline` at the latest, with the count left then.
  std::size_t wait_zero(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    idle_.wait_until(lock, deadline, [this] { return count_.load() == 0; });
    return count_.load();
  }

 private:
  std::atomic<std::size_t> count_{0};
  std::mutex mutex_;
  std::condition_variable idle_;
};

}  // namespace orvo
