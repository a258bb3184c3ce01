#pragma once
// Calls by method and outcome, and call latency by method. Methods are slots of a table given
// once, plus one slot for every name outside it, so what clients send cannot add label values;
// recording is two atomic additions and a histogram observation, with no lock.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/counter.hpp"
#include "metrics/exposition.hpp"
#include "metrics/histogram.hpp"

namespace orvo::metrics {

class CallMetrics {
 public:
  // The `method` label of calls whose name is not in the table (or that have none).
  static constexpr std::string_view kUnknownMethod = "unknown";

  // `methods`: the table's names; `outcomes`: the `code` label of each outcome slot.
  CallMetrics(std::vector<std::string> methods, std::vector<std::string> outcomes);
  CallMetrics(const CallMetrics&) = delete;
  CallMetrics& operator=(const CallMetrics&) = delete;

  // The slot of a method name: its place in the table, or the unknown slot.
  std::size_t method_slot(std::string_view name) const;

  // `outcome` is an index into the outcomes given at construction.
  void record(std::size_t method_slot, std::size_t outcome,
              std::chrono::microseconds latency) noexcept;

  // orvo_rpc_calls_total{method,code} and orvo_rpc_call_duration_seconds{method}. A series
  // appears once it has counted a call, so the page stays small however large the table.
  void write(ExpositionWriter& out) const;

 private:
  std::vector<std::string> methods_;  // then kUnknownMethod, one slot past the table
  std::vector<std::string> outcomes_;
  std::unordered_map<std::string_view, std::size_t> slots_;
  std::unique_ptr<Counter[]> calls_;  // method slot * outcomes + outcome
  std::deque<Histogram> latency_us_;  // by method slot
};

}  // namespace orvo::metrics
