#pragma once
// The text of one event: a line of `name=value` text, or one JSON object, and the priority
// prefix that tells journald its level.

#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "log/filter.hpp"

namespace orvo::log {

// A named value of an event. In text lines, values are written as they are when they hold no
// blank, quote, '=' or control character, otherwise quoted with escapes. In JSON lines, numbers,
// booleans and other JSON literals are written bare and everything else as a string.
struct Field {
  std::string_view name;
  std::string value;
  bool literal = false;  // `value` is a JSON number, true, false or null

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, std::string&& v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false"), literal(true) {}
  template <std::integral T>
  Field(std::string_view n, T v) : name(n), value(std::to_string(v)), literal(true) {}

  // `text` must be a JSON number, true, false or null.
  static Field json_literal(std::string_view n, std::string text) {
    Field field(n, std::move(text));
    field.literal = true;
    return field;
  }
};

struct Event {
  std::string_view timestamp;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

//   <timestamp> <LEVEL> <target>: <message> name=value ...
// without the trailing newline; `colour` adds terminal escape codes.
std::string format_line(const Event& event, bool colour);

// {"time","level","target","message","fields":{...}} in this order, fields in theirs, the level
// in lower case; invalid UTF-8 is replaced by U+FFFD.
std::string format_json_line(const Event& event);

// The sd-daemon prefix ("<3>" for errors up to "<7>" for debug and trace).
std::string_view priority_prefix(Level level);

}  // namespace orvo::log
