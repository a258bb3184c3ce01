/*
 * Formats Unix seconds as UTC text and reads the system clock, cut to whole seconds, as the source
 * of the current time.
 */
#include "util/time.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace orvo {

std::string utc_text(std::int64_t unix_seconds) {
  const auto seconds = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  // tm counts years from 1900 and months from 0; 0 seconds gives "1970-01-01 00:00:00".
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string utc_now_text() {
  return utc_text(unix_now());
}

}  // namespace orvo
