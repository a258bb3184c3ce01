/*
 * Reads this process's CPU time, memory, start time and descriptor figures from the system and
 * writes them as metric families. read_process_stats gathers the raw texts and limits, passes the
 * texts to the two parsers and converts ticks and pages to seconds and bytes. It is all or
 * nothing: one missing source yields no result, so write_process_metrics is handed complete
 * figures. The parsers work on text alone and need no /proc.
 */
#include "metrics/process.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace orvo::metrics {

namespace {

// Accepts a number only when it fills the whole text: from_chars stops at the first other
// character, so "12x" is caught by the end test. Empty text, a sign, a leading space and a value
// above 64 bits give nothing as well.
std::optional<std::uint64_t> to_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Runs of spaces and line feeds count as one separator, so no empty words come out. The views
// point into `text`, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    at = text.find_first_not_of(" \n", at);
    if (at == std::string_view::npos) return out;
    const std::size_t end = std::min(text.find_first_of(" \n", at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end;
  }
}

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // Read to the end of the stream, because files under /proc report a size of 0.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::uint64_t> count_entries(const char* directory) {
  std::error_code ec;
  std::uint64_t count = 0;
  // The error_code overloads keep a failure from throwing. A failed step also ends the loop, so
  // `ec` is checked afterwards to avoid returning a partial count.
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  if (ec) return std::nullopt;
  return count;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Fields are numbered from 1 in proc(5); the first word after the name is field 3 (state).
  const auto fields = words(text.substr(close + 1));
  // The state is field 3 and sits at index 0, so field 14 is index 11; a number below 3 would wrap
  // around and give nothing. Fields are converted on request, so a negative value elsewhere in the
  // line does no harm.
  const auto field = [&](std::size_t number) -> std::optional<std::uint64_t> {
    if (number - 3 >= fields.size()) return std::nullopt;
    return to_u64(fields[number - 3]);
  };
  const auto utime = field(14);
  const auto stime = field(15);
  const auto starttime = field(22);
  const auto vsize = field(23);
  const auto rss = field(24);
  if (!utime || !stime || !starttime || !vsize || !rss) return std::nullopt;
  return ProcStat{*utime, *stime, *starttime, *vsize, *rss};
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) {
  constexpr std::string_view kKey = "btime ";
  std::size_t at = 0;
  while (at < text.size()) {
    // A last line without a line feed ends at the end of the text; `at` then moves past the size
    // and the loop stops.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.starts_with(kKey)) return to_u64(line.substr(kKey.size()));
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<ProcessStats> read_process_stats() {
  const auto stat_text = read_text("/proc/self/stat");
  const auto system_text = read_text("/proc/stat");
  if (!stat_text || !system_text) return std::nullopt;
  const auto stat = parse_proc_stat(*stat_text);
  const auto boot = parse_boot_time(*system_text);
  const auto fds = count_entries("/proc/self/fd");
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  rlimit limit{};
  // The tick rate is a divisor below, so it must be positive. `limit` is used only after getrlimit
  // has succeeded.
  if (!stat || !boot || !fds || ticks <= 0 || page <= 0 ||
      ::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::nullopt;
  }
  const auto per_second = static_cast<double>(ticks);
  ProcessStats stats;
  // At 100 ticks per second, 250 user and 50 system ticks make 3 seconds.
  stats.cpu_seconds = static_cast<double>(stat->user_ticks + stat->system_ticks) / per_second;
  // Start ticks count from boot: boot time 1700000000 and 12345 ticks at 100 per second give
  // 1700000123.45.
  stats.start_time_seconds =
      static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / per_second;
  stats.resident_bytes = stat->resident_pages * static_cast<std::uint64_t>(page);
  stats.virtual_bytes = stat->virtual_bytes;
  stats.open_fds = *fds;
  stats.max_fds = limit.rlim_cur;
  return stats;
}

void write_process_metrics(ExpositionWriter& out, const ProcessStats& stats) {
  out.family("process_cpu_seconds_total", MetricType::Counter,
             "Total user and system CPU time spent in seconds.");
  out.sample("process_cpu_seconds_total", {}, stats.cpu_seconds);
  out.family("process_open_fds", MetricType::Gauge, "Number of open file descriptors.");
  out.sample("process_open_fds", {}, stats.open_fds);
  out.family("process_max_fds", MetricType::Gauge, "Maximum number of open file descriptors.");
  out.sample("process_max_fds", {}, stats.max_fds);
  out.family("process_virtual_memory_bytes", MetricType::Gauge, "Virtual memory size in bytes.");
  out.sample("process_virtual_memory_bytes", {}, stats.virtual_bytes);
  out.family("process_resident_memory_bytes", MetricType::Gauge, "Resident memory size in bytes.");
  out.sample("process_resident_memory_bytes", {}, stats.resident_bytes);
  out.family("process_start_time_seconds", MetricType::Gauge,
             "Start time of the process since unix epoch in seconds.");
  out.sample("process_start_time_seconds", {}, stats.start_time_seconds);
}

}  // namespace orvo::metrics
