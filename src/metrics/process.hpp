#pragma once
// The standard process_* figures of the Prometheus clients, read from /proc for this process.

#include <cstdint>
#include <optional>
#include <string_view>

#include "metrics/exposition.hpp"

namespace orvo::metrics {

struct ProcessStats {
  double cpu_seconds = 0;         // user and system time
  double start_time_seconds = 0;  // since the Unix epoch
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;  // the soft limit
};

// The fields of /proc/<pid>/stat that ProcessStats needs, in the kernel's units.
struct ProcStat {
  std::uint64_t user_ticks = 0;
  std::uint64_t system_ticks = 0;
  std::uint64_t start_ticks = 0;  // since boot
  std::uint64_t virtual_bytes = 0;
  std::uint64_t resident_pages = 0;
};

// Nothing when the text lacks a field or a field is not a number. The command name may hold
// spaces and parentheses: fields are counted from its last ')'.
std::optional<ProcStat> parse_proc_stat(std::string_view text);
// The boot time in Unix seconds from the "btime" line of /proc/stat.
std::optional<std::uint64_t> parse_boot_time(std::string_view text);

// Nothing when /proc cannot be read (then the page leaves the process_* families out).
std::optional<ProcessStats> read_process_stats();

void write_process_metrics(ExpositionWriter& out, const ProcessStats& stats);

}  // namespace orvo::metrics
