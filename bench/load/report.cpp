/*
 * Turns the figures of a finished run into text on standard output and into a pass or fail
 * verdict. The printing functions only read what they are given: one walks the methods, summing
 * calls and error codes as it goes, the other condenses the subscribers' frame counts. The verdict
 * is worked out from the same figures on its own, so it does not depend on anything having been
 * printed.
 */
#include "report.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

namespace orvo::load {

void print_report(const RunReport& report, double elapsed_s, const ConnectionCounts& connections) {
  std::printf("%-26s %10s %10s %9s %9s %9s %8s\n", "method", "calls", "calls/s", "p50_us", "p99_us",
              "max_us", "errors");
  std::uint64_t all = 0;
  std::map<std::string, std::uint64_t> by_code;
  for (const auto& [method, stats] : report.methods) {
    const auto& latency = stats.latency;
    std::uint64_t errors = 0;
    // Summed before the row is printed, since the row shows the total and the single codes follow
    // below it; by_code gathers the same counts across methods.
    for (const auto& [code, count] : stats.errors) {
      errors += count;
      by_code[code] += count;
    }
    all += latency.count();
    std::printf("%-26s %10llu %10.0f %9.0f %9.0f %9.0f %8llu\n", method.c_str(),
                static_cast<unsigned long long>(latency.count()),
                static_cast<double>(latency.count()) / elapsed_s, latency.percentile_us(0.50),
                latency.percentile_us(0.99), latency.max_us(),
                static_cast<unsigned long long>(errors));
    for (const auto& [code, count] : stats.errors) {
      std::printf("    error %s: %llu\n", code.c_str(), static_cast<unsigned long long>(count));
    }
  }
  std::printf("total %llu calls in %.2f s: %.0f calls/s\n", static_cast<unsigned long long>(all),
              elapsed_s, static_cast<double>(all) / elapsed_s);
  std::printf("errors by code:");
  if (by_code.empty()) std::printf(" none");
  for (const auto& [code, count] : by_code)
    std::printf(" %s=%llu", code.c_str(), static_cast<unsigned long long>(count));
  std::printf("\nconnections: %zu opened, %zu failed, %llu dropped; %llu calls unanswered\n",
              connections.opened, connections.failed,
              static_cast<unsigned long long>(report.dropped),
              static_cast<unsigned long long>(report.unanswered));
}

void print_events(const std::vector<std::uint64_t>& frames, double elapsed_s) {
  // For an empty list minmax_element returns end iterators, which must not be dereferenced.
  if (frames.empty()) return;
  const auto [least, most] = std::minmax_element(frames.begin(), frames.end());
  std::uint64_t total = 0;
  for (const auto count : frames) total += count;
  // The per-subscriber rate is that of the subscriber with the fewest frames. Counts of 900 and
  // 1000 over 10 s give 90 envelopes/s each and 190 deliveries/s in all.
  std::printf(
      "events: %zu subscribers, envelopes per subscriber min %llu max %llu "
      "(%.0f envelopes/s each), %.0f deliveries/s in all\n",
      frames.size(), static_cast<unsigned long long>(*least),
      static_cast<unsigned long long>(*most), static_cast<double>(*least) / elapsed_s,
      static_cast<double>(total) / elapsed_s);
}

bool clean_run(const RunReport& report, const ConnectionCounts& connections,
               const std::vector<std::string>& allowed) {
  if (connections.failed > 0 || report.dropped > 0 || report.unanswered > 0) return false;
  for (const auto& [method, stats] : report.methods) {
    // The presence of a code decides, not its count; an empty `allowed` accepts none.
    for (const auto& [code, count] : stats.errors) {
      if (std::find(allowed.begin(), allowed.end(), code) == allowed.end()) return false;
    }
  }
  return true;
}

}  // namespace orvo::load
