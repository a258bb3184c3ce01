#pragma once
// Progress of a long run on standard error: bytes and files done and the rate, at most one line
// a second while a phase runs and one line when it ends. A quiet reporter prints nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvo::admin {

class Progress {
 public:
  Progress(std::string command, bool quiet) : command_(std::move(command)), quiet_(quiet) {}

  // Starts a phase ("database", "blobs"); the totals are shown when known.
  void begin(std::string phase, std::optional<std::uint64_t> total_bytes = std::nullopt,
             std::optional<std::uint64_t> total_files = std::nullopt);
  void add_bytes(std::uint64_t bytes);
  void add_file();
  // Prints the phase's closing line.
  void end();

  // "1.5 MiB", "12 B".
  static std::string size_text(std::uint64_t bytes);

 private:
  using Clock = std::chrono::steady_clock;
  void report(bool final);

  std::string command_;
  bool quiet_;
  std::string phase_;
  std::optional<std::uint64_t> total_bytes_;
  std::optional<std::uint64_t> total_files_;
  std::uint64_t bytes_ = 0;
  std::uint64_t files_ = 0;
  Clock::time_point started_;
  Clock::time_point last_report_;
};

}  // namespace orvo::admin
