/*
 * Counts calls and their latency in tables sized at construction, then writes them out as metrics.
 * A caller turns a name into a slot with method_slot and passes that slot to record; write walks
 * the same slots and leaves out those still at zero.
 */
#include "metrics/call_metrics.hpp"

#include <array>
#include <cstdint>

namespace orvo::metrics {

namespace {

// Microseconds, from a cached read to a call that waited out the proxy's 3 s bound.
constexpr std::array<std::uint64_t, 16> kLatencyBoundsUs{
    100,   250,    500,    1000,   2500,    5000,    10000,   25000,
    50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};

}  // namespace

CallMetrics::CallMetrics(std::vector<std::string> methods, std::vector<std::string> outcomes)
    : methods_(std::move(methods)), outcomes_(std::move(outcomes)) {
  // Appended before the map takes views of the names: growing the vector would move them.
  methods_.emplace_back(kUnknownMethod);
  // Stops one short of the end, so the unknown slot has no entry and is reached by the fallback in
  // method_slot. If a name is given twice, emplace keeps its first slot.
  for (std::size_t i = 0; i + 1 < methods_.size(); ++i) slots_.emplace(methods_[i], i);
  calls_ = std::make_unique<Counter[]>(methods_.size() * outcomes_.size());
  for (std::size_t i = 0; i < methods_.size(); ++i) latency_us_.emplace_back(kLatencyBoundsUs);
}

std::size_t CallMetrics::method_slot(std::string_view name) const {
  const auto it = slots_.find(name);
  return it == slots_.end() ? methods_.size() - 1 : it->second;
}

void CallMetrics::record(std::size_t method_slot, std::size_t outcome,
                         std::chrono::microseconds latency) noexcept {
  // Rows are methods and columns outcomes: with 4 outcomes, method 2 and outcome 3 share index 2 *
  // 4 + 3 = 11. Neither index is checked, so both must be in range.
  calls_[method_slot * outcomes_.size() + outcome].add();
  // A negative duration counts as 0; cast to unsigned it would become a huge value.
  latency_us_[method_slot].observe(latency.count() > 0 ? static_cast<std::uint64_t>(latency.count())
                                                       : 0);
}

void CallMetrics::write(ExpositionWriter& out) const {
  out.family("orvo_rpc_calls_total", MetricType::Counter,
             "JSON-RPC calls answered, by method and code (0: success, else the JSON-RPC error "
             "code).");
  for (std::size_t m = 0; m < methods_.size(); ++m) {
    for (std::size_t o = 0; o < outcomes_.size(); ++o) {
      // Read once, so the value tested against zero is the value written, even while calls are
      // being recorded.
      const std::uint64_t count = calls_[m * outcomes_.size() + o].value();
      if (count == 0) continue;
      out.sample("orvo_rpc_calls_total", {{"method", methods_[m]}, {"code", outcomes_[o]}}, count);
    }
  }
  out.family("orvo_rpc_call_duration_seconds", MetricType::Histogram,
             "Time from reading a JSON-RPC call to its answer, by method.");
  for (std::size_t m = 0; m < methods_.size(); ++m) {
    const HistogramSnapshot snapshot = latency_us_[m].snapshot();
    if (snapshot.count() == 0) continue;
    out.histogram("orvo_rpc_call_duration_seconds", {{"method", methods_[m]}}, snapshot, 1e6);
  }
}

}  // namespace orvo::metrics
