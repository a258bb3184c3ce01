/*
 * Filters events by level and target, and writes each one that passes as a single line.
 * init_from_env sets the shared filter and colour flag, enabled consults the filter, and emit
 * formats the line and writes it to standard output. The filter and the flag are read without a
 * lock, so they must be set before other threads log; the mutex covers the write alone.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace orvo::log {

namespace {

LogFilter g_filter;
bool g_colour = false;
std::mutex g_write_mutex;

// Case is folded first, so \"WARN\" and \"warn\" are the same level; unknown text gives nullopt,
// which LogFilter::parse treats as an invalid directive. The lambda takes unsigned char because
// std::tolower is undefined for negative values.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A prefix counts only if it ends at a \"::\" boundary: directive \"db\" matches \"db\" and
// \"db::pool\", but not \"dbx\", where the text after the prefix is \"x\".
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) {
    return false;
  }
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// Control characters would split an event over several lines.
void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast keeps bytes from 0x80 up, the parts of UTF-8 characters, out of this branch; as
        // signed chars they would be negative and so below 0x20.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
}

void append_value(std::string& out, std::string_view value) {
  // An empty value is not plain, so it appears as name=\"\" and not as a bare name=. A value a\"b
  // is written as \"a\\\"b\".
  const bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
    return c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
           c == 0x7f;
  });
  if (plain) {
    out += value;
    return;
  }
  out += '"';
  for (const char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) >= 0x20) {
      out += c;
    } else {
      append_escaped(out, std::string_view(&c, 1));
    }
  }
  out += '"';
}

// Names are padded to five characters, so the targets after them line up.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "  OFF";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
    case Level::Off:
      break;
  }
  return "";
}

std::string utc_timestamp() {
  const auto now = std::chrono::system_clock::now();
  // Seconds and fraction both come from this one count, so they cannot disagree: 1,500,000 gives
  // second 1 and fraction .500000.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1'000'000);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may accept part of the bytes, so the loop drops what was taken and sends the rest. A
    // call interrupted by a signal is repeated; after another error the remainder is dropped.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken standard output
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

// Reads the items between commas one by one, skipping empty or invalid ones without losing the
// others. For \"info,db=trace\" the default becomes Info, the one target is db at Trace, and
// max_level_ is Trace.
LogFilter LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  bool any_valid = false;
  std::optional<Level> default_level;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view item = trim(directives.substr(0, comma));
    directives =
        comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) {
      if (const auto level = parse_level(item)) {
        default_level = *level;
        any_valid = true;
      }
      continue;
    }
    const std::string_view target = trim(item.substr(0, equals));
    const auto level = parse_level(trim(item.substr(equals + 1)));
    if (target.empty() || !level) continue;
    filter.targets_.emplace_back(std::string(target), *level);
    any_valid = true;
  }
  if (!any_valid) return LogFilter{};
  // With target directives alone, the remaining targets stay at errors only.
  filter.default_level_ = default_level.value_or(Level::Error);
  // Longest first lets enabled() stop at its first match. The sort is stable, so of two directives
  // for the same target the one written first wins, whereas a repeated default level takes the
  // last one.
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  filter.max_level_ = filter.default_level_;
  for (const auto& [target, level] : filter.targets_) {
    filter.max_level_ = std::max(filter.max_level_, level);
  }
  return filter;
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  // A greater level is more detailed, so an event above the highest level of the filter is refused
  // without looking at the targets.
  if (level > max_level_ || level == Level::Off) return false;
  for (const auto& [directive, directive_level] : targets_) {
    // The first match decides, even when the default would allow more: with \"warn,db=off\" an
    // Error event of db::pool is refused, as 1 is not <= 0.
    if (target_matches(directive, target)) return level <= directive_level;
  }
  return level <= default_level_;
}

void init_from_env() {
  const char* directives = std::getenv("ORVO_LOG");
  g_filter = LogFilter::parse(directives ? directives : "");
  const char* no_colour = std::getenv("NO_COLOR");
  g_colour = no_colour == nullptr || *no_colour == '\0';
}

bool enabled(Level level, std::string_view target) {
  return g_filter.enabled(level, target);
}

// The message and the field values are escaped, but the target and the field names go out as
// given, so those must not hold line breaks. Each colour sequence is closed by a reset before the
// next part starts, and with `colour` false none is added.
std::string format_line(std::string_view timestamp, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields,
                        bool colour) {
  std::string line;
  line.reserve(128);
  if (colour) line += "\x1b[2m";
  line += timestamp;
  if (colour) line += "\x1b[0m";
  line += ' ';
  if (colour) line += level_colour(level);
  line += level_name(level);
  if (colour) line += "\x1b[0m\x1b[2m";
  line += ' ';
  line += target;
  line += ':';
  if (colour) line += "\x1b[0m";
  line += ' ';
  append_escaped(line, message);
  for (const auto& field : fields) {
    line += ' ';
    if (colour) line += "\x1b[3m";
    line += field.name;
    if (colour) line += "\x1b[0m";
    line += '=';
    append_value(line, field.value);
  }
  return line;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  std::string line = format_line(utc_timestamp(), level, target, message, fields, g_colour);
  line += '\n';
  // One lock spans the whole line, partial writes included, so lines of different threads do not
  // mix. The timestamp is taken before the lock, so lines may appear slightly out of time order.
  const std::lock_guard lock(g_write_mutex);
  write_all(STDOUT_FILENO, line);
}

}  // namespace orvo::log
