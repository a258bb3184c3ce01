#pragma once
// The connections' driver: one epoll loop per thread, each owning its share of the connections,
// so that a thousand keep-alive connections cost a few threads, not a thousand.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "latency_histogram.hpp"
#include "script.hpp"

namespace orvo::load {

using Clock = std::chrono::steady_clock;

// The pause between two calls of one connection, drawn uniformly from [min, max].
struct Interval {
  std::chrono::milliseconds min;
  std::chrono::milliseconds max;
};

struct MethodStats {
  LatencyHistogram latency;  // every answered call, errors included
  // Error answers by JSON-RPC code ("-32005"), or by HTTP status ("HTTP 413").
  std::map<std::string, std::uint64_t> errors;
};

struct RunReport {
  std::map<std::string, MethodStats, std::less<>> methods;
  std::uint64_t dropped = 0;     // connections the server closed, or that failed, while in use
  std::uint64_t unanswered = 0;  // calls still waiting for their answer when the run ended

  void merge(const RunReport& other);
};

// Announces once, on standard output, that every connection of a holding run has made its
// call (or was lost): "holding N of M connections". Scripts wait for that line.
class HoldAnnouncer {
 public:
  explicit HoldAnnouncer(std::size_t total) : total_(total) {}
  void settled(bool alive);

 private:
  std::size_t total_;
  std::atomic<std::size_t> settled_{0};
  std::atomic<std::size_t> alive_{0};
};

struct RunSettings {
  Clock::time_point deadline;
  std::optional<Interval> interval;  // none: each call follows the previous answer at once
  // Holding run: one call per connection, then the connection stays open and quiet until the
  // deadline. Needs an announcer.
  HoldAnnouncer* hold = nullptr;
};

struct LoadConnection {
  int fd;  // connected; the loop makes it non-blocking and closes it
  std::unique_ptr<Script> script;
};

// Runs until the deadline, then waits a few seconds at most for the calls in flight.
RunReport run_loop(std::vector<LoadConnection> connections, const RunSettings& settings,
                   std::uint32_t seed);

}  // namespace orvo::load
