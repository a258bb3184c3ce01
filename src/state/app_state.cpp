/*
 * Holds the parts of AppState that need a complete WorkPool, creating and deleting the file pool,
 * along with the uptime reading and the lock-free latency total.
 */
#include "state/app_state.hpp"

#include <limits>

#include "threads/work_pool.hpp"

namespace orvo {

namespace {

// Enough for a blob flush and a download part to overlap; more would only queue for the disk.
constexpr unsigned kFileThreads = 2;

}  // namespace

std::unique_ptr<threads::WorkPool, AppState::EndPool> AppState::start_file_pool() {
  return std::unique_ptr<threads::WorkPool, EndPool>(
      new threads::WorkPool(kFileThreads, "orvo-files"));
}

// The header only forward-declares WorkPool, so the delete is compiled here, where its destructor
// is visible.
void AppState::EndPool::operator()(threads::WorkPool* pool) const {
  std::default_delete<threads::WorkPool>()(pool);
}

std::uint64_t AppState::uptime_secs() const {
  const auto elapsed = std::chrono::steady_clock::now() - started_at;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

void AppState::add_latency_us(std::uint64_t micros) {
  std::uint64_t current = rpc_latency_us_total.load(std::memory_order_relaxed);
  std::uint64_t next;
  // A failed exchange reloads `current`, so each retry recomputes the sum. Comparing with max -
  // micros avoids wrapping: at 5 below the maximum, adding 9 stores the maximum.
  do {
    next = current > std::numeric_limits<std::uint64_t>::max() - micros
               ? std::numeric_limits<std::uint64_t>::max()
               : current + micros;
  } while (!rpc_latency_us_total.compare_exchange_weak(current, next, std::memory_order_relaxed));
}

}  // namespace orvo
