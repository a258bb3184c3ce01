#pragma once
// Levels and the filter that picks which events are written.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::log {

enum class Level : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

// Which events are written. The directive text is a comma-separated list of `level` (the
// default for every target) and `target=level` (that target and its `target::sub` targets);
// the longest matching target wins. Levels: off, error, warn, info, debug, trace
// (case-insensitive). Directives that do not parse are left out and listed by `rejected`; text
// with no valid directive gives the default: errors only.
class LogFilter {
 public:
  LogFilter() = default;
  static LogFilter parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;
  Level max_level() const { return max_level_; }
  // Trimmed, in the order given.
  const std::vector<std::string>& rejected() const { return rejected_; }

 private:
  Level default_level_ = Level::Error;
  Level max_level_ = Level::Error;
  std::vector<std::pair<std::string, Level>> targets_;  // longest target first
  std::vector<std::string> rejected_;
};

}  // namespace orvo::log
