/*
 * Builds the text of one event in either of two forms, without writing it anywhere. The text form
 * escapes the message and quotes field values only where needed; the JSON form is put together by
 * hand, which keeps the keys in a fixed order, and leaves string escaping to nlohmann::json. Both
 * return the line without its newline, which the caller adds, as it does the priority prefix.
 */
#include "log/line_format.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvo::log {

namespace {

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
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          // Two hex digits each time, so byte 0x1b becomes \x1b.
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
}

// An empty value is quoted too, giving name="" rather than a bare name=. A value such as say "hi"
// becomes "say \"hi\"", so a reader can find where it ends.
void append_value(std::string& out, std::string_view value) {
  const bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
    // The cast matters where char is signed: bytes of UTF-8 text would be negative there and count
    // as control characters.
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

void append_json_string(std::string& out, std::string_view text) {
  // The `replace` handler keeps a bad byte from making the dump throw, which would lose the event.
  // Non-ASCII text stays as UTF-8, since the third argument turns ASCII-only output off.
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Names are padded on the left to five characters, so that the targets after them line up.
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

std::string_view json_level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warn";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
    case Level::Off:
      break;
  }
  return "off";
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

}  // namespace

std::string format_line(const Event& event, bool colour) {
  std::string line;
  line.reserve(128);
  if (colour) line += "\x1b[2m";
  line += event.timestamp;
  if (colour) line += "\x1b[0m";
  line += ' ';
  if (colour) line += level_colour(event.level);
  line += level_name(event.level);
  // The reset ends the level's colour before the dim style starts again for the target.
  if (colour) line += "\x1b[0m\x1b[2m";
  line += ' ';
  line += event.target;
  line += ':';
  if (colour) line += "\x1b[0m";
  line += ' ';
  append_escaped(line, event.message);
  for (const auto& field : event.fields) {
    line += ' ';
    if (colour) line += "\x1b[3m";
    line += field.name;
    if (colour) line += "\x1b[0m";
    line += '=';
    append_value(line, field.value);
  }
  return line;
}

std::string format_json_line(const Event& event) {
  std::string line;
  line.reserve(160);
  line += R"({"time":)";
  append_json_string(line, event.timestamp);
  line += R"(,"level":")";
  // Written without escaping, as the names are fixed lower-case words; the quotes around it come
  // from the neighbouring literals.
  line += json_level_name(event.level);
  line += R"(","target":)";
  append_json_string(line, event.target);
  line += R"(,"message":)";
  append_json_string(line, event.message);
  line += R"(,"fields":{)";
  bool first = true;
  for (const auto& field : event.fields) {
    if (!first) line += ',';
    first = false;
    append_json_string(line, field.name);
    line += ':';
    // A literal goes in unchecked, so a `value` that is not valid JSON would break the whole line.
    if (field.literal) {
      line += field.value;
    } else {
      append_json_string(line, field.value);
    }
  }
  line += "}}";
  return line;
}

std::string_view priority_prefix(Level level) {
  switch (level) {
    case Level::Error:
      return "<3>";
    case Level::Warn:
      return "<4>";
    case Level::Info:
      return "<6>";
    // Debug, Trace and Off share the lowest priority.
    case Level::Debug:
    case Level::Trace:
    case Level::Off:
      break;
  }
  return "<7>";
}

}  // namespace orvo::log
