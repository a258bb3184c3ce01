#pragma once
// Structured logging: one line per event on standard output,
//   <RFC 3339 UTC time> <LEVEL> <target>: <message> name=value ...
// or, with ORVO_LOG_FORMAT=json, one JSON object per line (see line_format.hpp). Events are
// filtered by the ORVO_LOG environment variable (see LogFilter). Colour is used only on a
// terminal and unless NO_COLOR is set to a non-empty value; under journald each line starts
// with its priority prefix (see output.hpp).

#include <initializer_list>
#include <span>
#include <string_view>

#include "log/filter.hpp"
#include "log/line_format.hpp"

namespace orvo::log {

inline constexpr std::string_view kTarget = "orvo_roduzoriri_server";

// Reads ORVO_LOG, ORVO_LOG_FORMAT, NO_COLOR and JOURNAL_STREAM. Called once, before anything
// else logs; warns, whatever the filter, about a variable that does not parse.
void init_from_env();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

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
