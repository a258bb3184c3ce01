#pragma once
// What a run prints: per method calls, calls/s, latency percentiles and errors by code; the
// connections lost; and, with subscribers, the envelopes they received.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "event_loop.hpp"

namespace orvo::load {

struct ConnectionCounts {
  std::size_t opened = 0;
  std::size_t failed = 0;  // could not connect
};

void print_report(const RunReport& report, double elapsed_s, const ConnectionCounts& connections);

// `frames` holds the count of each subscriber.
void print_events(const std::vector<std::uint64_t>& frames, double elapsed_s);

// True when every connection opened and stayed, every call was answered and every error code
// is one of `allowed`.
bool clean_run(const RunReport& report, const ConnectionCounts& connections,
               const std::vector<std::string>& allowed);

}  // namespace orvo::load
