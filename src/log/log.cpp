/*
 * Holds the process-wide filter and output settings and writes events to standard output.
 * `init_from_env` fills both settings without a lock, so it must finish before other threads log.
 * After that, `enabled` asks the filter, and `emit` formats and writes whatever it is given,
 * without asking it.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "log/output.hpp"

namespace orvo::log {

namespace {

LogFilter g_filter;
Output g_output;
// Guards only the write, so that lines of several threads do not mix; the settings are not covered
// by it.
std::mutex g_write_mutex;

std::string utc_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Whole seconds go through the calendar and the remainder is printed as six digits: 1'500'000
  // microseconds give second 1 and ".500000".
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1'000'000);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken standard output
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void init_from_env() {
  const char* directives = std::getenv("ORVO_LOG");
  g_filter = LogFilter::parse(directives ? directives : "");
  const OutputChoice choice = choose_output(read_output_environment());
  g_output = choice.output;
  // Past the filter: a filter that does not parse would otherwise hide its own warning.
  if (!g_filter.rejected().empty()) {
    emit(Level::Warn, kTarget, "ignoring ORVO_LOG directives that do not parse",
         {Field("directives", fmt::format("{}", fmt::join(g_filter.rejected(), ","))),
          Field("value", directives)});
  }
  if (choice.rejected_format) {
    emit(Level::Warn, kTarget, "ignoring ORVO_LOG_FORMAT that does not parse; writing text",
         {Field("value", *choice.rejected_format)});
  }
}

bool enabled(Level level, std::string_view target) {
  return g_filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  // Kept in a named string because the event only views it. It is taken before the lock, so lines
  // of different threads may appear slightly out of time order.
  const std::string timestamp = utc_timestamp();
  const Event event{timestamp, level, target, message, fields};
  std::string line;
  if (g_output.priority_prefix) line += priority_prefix(level);
  line += g_output.format == LineFormat::Json ? format_json_line(event)
                                              : format_line(event, g_output.colour);
  line += '\n';
  const std::lock_guard lock(g_write_mutex);
  write_all(STDOUT_FILENO, line);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  // The span views the list's own array, which lives until this call returns.
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace orvo::log
