/*
 * Counts the bytes and files of one phase and prints them as lines on standard error. begin()
 * resets the counters and the clock, and end() prints the closing line. There is no timer: a line
 * appears only when add_bytes or add_file is called and a second has passed since the last.
 */
#include "progress.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace orvo::admin {

namespace {

constexpr auto kReportEvery = std::chrono::seconds(1);

}  // namespace

void Progress::begin(std::string phase, std::optional<std::uint64_t> total_bytes,
                     std::optional<std::uint64_t> total_files) {
  phase_ = std::move(phase);
  total_bytes_ = total_bytes;
  total_files_ = total_files;
  bytes_ = 0;
  files_ = 0;
  // Counting from now, a phase shorter than a second prints only its closing line.
  started_ = last_report_ = Clock::now();
}

void Progress::add_bytes(std::uint64_t bytes) {
  bytes_ += bytes;
  if (Clock::now() - last_report_ >= kReportEvery) report(false);
}

void Progress::add_file() {
  ++files_;
  if (Clock::now() - last_report_ >= kReportEvery) report(false);
}

void Progress::end() {
  report(true);
}

std::string Progress::size_text(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Stops at the last unit: 1572864 bytes give "1.5 MiB", but 2048 TiB stay "2048.0 TiB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

void Progress::report(bool final) {
  const auto now = Clock::now();
  // Set even when quiet, so that a quiet run also comes here only once a second.
  last_report_ = now;
  if (quiet_) return;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  std::string line = fmt::format("{}: {}", command_, phase_);
  // A known total counts even if it is 0; a phase that only counts files shows no size or rate.
  const bool counts_bytes = bytes_ > 0 || total_bytes_;
  if (counts_bytes) {
    line += " " + size_text(bytes_);
    if (total_bytes_) line += " of " + size_text(*total_bytes_);
  }
  if (total_files_ || files_ > 0) {
    line += fmt::format(", {} files", files_);
    if (total_files_) line += fmt::format(" of {}", *total_files_);
  }
  // The rate is the average since begin(): 3 MiB after 2 s give "1.5 MiB/s".
  if (counts_bytes && seconds > 0) {
    line += fmt::format(
        ", {}/s", size_text(static_cast<std::uint64_t>(static_cast<double>(bytes_) / seconds)));
  }
  if (final) line += fmt::format(", done in {:.1f} s", seconds);
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace orvo::admin
