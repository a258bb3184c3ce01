#pragma once
// Structured logging: one line per event on standard output,
//   <RFC 3339 UTC time> <LEVEL> <target>: <message> name=value ...
// Events are filtered by the ORVO_LOG environment variable (see LogFilter); colour is used
// unless NO_COLOR is set to a non-empty value.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::log {

enum class Level : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view kTarget = "orvo_roduzoriri_server";

// A named value of an event. Text values are written as they are when they hold no blank,
// quote, '=' or control character, otherwise quoted with escapes.
struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, std::string&& v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <std::integral T>
  Field(std::string_view n, T v) : name(n), value(std::to_string(v)) {}
};

// Which events are written. The directive text is a comma-separated list of `level` (the
// default for every target) and `target=level` (that target and its `target::sub` targets);
// the longest matching target wins. Levels: off, error, warn, info, debug, trace
// (case-insensitive). Text with no valid directive gives the default: errors only.
class LogFilter {
 public:
  LogFilter() = default;
  static LogFilter parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;
  Level max_level() const { return max_level_; }

 private:
  Level default_level_ = Level::Error;
  Level max_level_ = Level::Error;
  std::vector<std::pair<std::string, Level>> targets_;  // longest target first
};

// Reads ORVO_LOG and NO_COLOR. Called once, before anything else logs.
void init_from_env();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Formats one line (without the trailing newline); exposed for tests.
std::string format_line(std::string_view timestamp, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour);

}  // namespace orvo::log

// The fields are only evaluated when the event passes the filter.
#define ORVO_LOG(level, target, message, ...)                   \
  do {                                                          \
    if (::orvo::log::enabled(level, target))                    \
      ::orvo::log::emit(level, target, message, {__VA_ARGS__}); \
  } while (0)

#define LOG_ERROR(message, ...) \
  ORVO_LOG(::orvo::log::Level::Error, ::orvo::log::kTarget, message, __VA_ARGS__)
#define LOG_WARN(message, ...) \
  ORVO_LOG(::orvo::log::Level::Warn, ::orvo::log::kTarget, message, __VA_ARGS__)
#define LOG_INFO(message, ...) \
  ORVO_LOG(::orvo::log::Level::Info, ::orvo::log::kTarget, message, __VA_ARGS__)
#define LOG_DEBUG(message, ...) \
  ORVO_LOG(::orvo::log::Level::Debug, ::orvo::log::kTarget, message, __VA_ARGS__)
