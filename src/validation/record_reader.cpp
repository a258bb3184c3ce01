/*
 * Reads JSON values into typed fields and words the message when one does not fit. Each reader
 * tests the JSON type before it extracts, and returns nothing on success or the message on
 * failure, so a caller must look at the result before using the output. record_error turns such a
 * message into a validation RpcError.
 */
#include "validation/record_reader.hpp"

#include <fmt/format.h>

#include "util/echoed_text.hpp"
namespace orvo {

using nlohmann::json;

RpcError record_error(std::string message) {
  // Copies the message into the data first, because the return below moves it away.
  json data{{"deserialize_error", message}, {"reason", "deserialize_or_constraint_violation"}};
  return RpcError::validation(std::move(message), std::move(data));
}

namespace record_reading {

namespace {

constexpr std::string_view kId = "u64";

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
      // Bounded before it is quoted and escaped; the replace handler turns invalid UTF-8 into
      // U+FFFD, where the default one would throw.
      return "string " + json(echoed(value.get_ref<const std::string&>()))
                             .dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string unknown_field(std::string_view key, const std::vector<std::string_view>& names) {
  std::string list;
  for (const auto name : names) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", name);
  }
  return fmt::format("unknown field `{}`, expected one of {}", echoed(key), list);
}

std::optional<std::string> read_value(const json& value, std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return std::nullopt;
  }
  // The parser stores 5 as unsigned, but a json built from a C++ int holds it as signed, so both
  // forms are accepted.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
  }
  // Only negatives are left here: -1 is an invalid value, while 1.5 falls through to an invalid
  // type.
  if (value.is_number_integer()) {
    return fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), kId);
  }
  return invalid_type(value, kId);
}

std::optional<std::string> read_value(const json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> read_value(const json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return std::nullopt;
}

std::optional<std::string> read_value(const json& value, std::vector<std::uint64_t>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  out.clear();
  out.reserve(value.size());
  for (const auto& element : value) {
    // Each element is read into a fresh zero slot. The first error ends the reading and leaves the
    // output partly filled: [1, "x"] gives {1, 0}.
    if (auto error = read_value(element, out.emplace_back())) return error;
  }
  return std::nullopt;
}

std::optional<std::string> read_value(const json& value, Role& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  const auto& text = value.get_ref<const std::string&>();
  const auto role = parse_role(text);
  if (!role) return role_error(text);
  out = *role;
  return std::nullopt;
}

std::optional<std::string> read_text(const json& value, TextKind kind, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  // Stored before the check, so a rejected text is still in the output when a message comes back.
  out = value.get<std::string>();
  return check_text(kind, out);
}

}  // namespace record_reading

}  // namespace orvo
