#pragma once
// The process-wide instruments that code below the RPC pipeline feeds: connections by listener,
// event frames, grouped commits. Like the default registry of the Prometheus clients they live
// as long as the process, so a layer records without being handed an object; every update is
// one atomic operation.

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "metrics/counter.hpp"
#include "metrics/exposition.hpp"
#include "metrics/histogram.hpp"

namespace orvo::metrics {

enum class Listener : std::size_t { Unix, Tcp, Events };

struct Instruments {
  std::array<Gauge, 3> open_connections;  // indexed by Listener
  Counter frames_sent;
  Counter frames_dropped;  // skipped by subscribers that fell behind
  Counter commit_groups;
  Histogram commit_group_size;  // calls per group
  Histogram commit_flush_us;    // time to commit a group, durable on disk

  Instruments();
};

Instruments& instruments();

// One grouped commit: `size` calls shared it, and committing took `flush`.
void record_commit_group(std::size_t size, std::chrono::steady_clock::duration flush) noexcept;

// Counts one open connection of `listener` for as long as it lives.
class OpenConnection {
 public:
  explicit OpenConnection(Listener listener);
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  Gauge& gauge_;
};

// The families of `instruments`, in the order above.
void write_instruments(ExpositionWriter& out, const Instruments& instruments);

}  // namespace orvo::metrics
