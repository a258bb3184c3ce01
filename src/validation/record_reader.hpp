#pragma once
// parse_input: reads a request's params into an input record. A record declares its fields
// once, in order, as (name, member) pairs; a member of type std::optional<T> is optional
// (absent or null), any other is required. The reader, the array form and the list of field
// names in "unknown field" texts all come from that one declaration.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "call/rpc_error.hpp"
#include "validation/text_types.hpp"

namespace orvo {

// A Validation error of record reading: `message` with data
// {"reason": "deserialize_or_constraint_violation", "deserialize_error": message}.
RpcError record_error(std::string message);

template <typename Record, typename T>
struct FieldDecl {
  std::string_view name;
  T Record::*member;
};

template <typename Record, typename T>
constexpr FieldDecl<Record, T> field(std::string_view name, T Record::*member) {
  return {name, member};
}

namespace record_reading {

// Each reader returns the failure text, if any.
std::optional<std::string> read_value(const nlohmann::json& value, std::uint64_t& out);
std::optional<std::string> read_value(const nlohmann::json& value, std::string& out);
std::optional<std::string> read_value(const nlohmann::json& value, bool& out);
std::optional<std::string> read_value(const nlohmann::json& value, std::vector<std::uint64_t>& out);
std::optional<std::string> read_value(const nlohmann::json& value, Role& out);
std::optional<std::string> read_text(const nlohmann::json& value, TextKind kind, std::string& out);

template <TextKind K>
std::optional<std::string> read_value(const nlohmann::json& value, Text<K>& out) {
  return read_text(value, K, out.value);
}

template <typename T>
std::optional<std::string> read_value(const nlohmann::json& value, std::optional<T>& out) {
  if (value.is_null()) return std::nullopt;  // null reads as absent
  auto error = read_value(value, out.emplace());
  if (error) out.reset();
  return error;
}

template <typename T>
inline constexpr bool kRequired = true;
template <typename T>
inline constexpr bool kRequired<std::optional<T>> = false;

std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string unknown_field(std::string_view key, const std::vector<std::string_view>& names);

template <typename Fields, typename Visit, std::size_t... I>
void for_each_field(const Fields& fields, Visit&& visit, std::index_sequence<I...>) {
  (visit(std::get<I>(fields), std::integral_constant<std::size_t, I>{}), ...);
}

template <typename Record, typename Visit>
void for_each_field(Visit&& visit) {
  constexpr auto fields = Record::fields();
  for_each_field(fields, visit, std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
}

}  // namespace record_reading

// Reads `Record` from an object (unknown keys refused, `_orvo_user` ignored: the proxy's user
// name reaches handlers through the call's caller, never through the parameters) or from an
// array of its fields in declaration order; throws record_error on the first failure.
template <typename Record>
Record parse_input(nlohmann::json params) {
  using namespace record_reading;
  constexpr std::size_t kCount = std::tuple_size_v<decltype(Record::fields())>;
  Record record{};
  const auto read = [&record](const auto& decl, const nlohmann::json& value) {
    if (auto error = read_value(value, record.*(decl.member))) throw record_error(*error);
  };

  if (params.is_object()) {
    params.erase("_orvo_user");
    std::array<bool, kCount> seen{};
    for (const auto& item : params.items()) {
      // Named references rather than a structured binding: clang before 16 cannot capture
      // those in the lambdas below.
      const std::string& key = item.key();
      const nlohmann::json& value = item.value();
      bool known = false;
      for_each_field<Record>([&](const auto& decl, auto index) {
        if (known || decl.name != key) return;
        known = true;
        seen[index] = true;
        read(decl, value);
      });
      if (!known) {
        std::vector<std::string_view> names;
        for_each_field<Record>([&](const auto& decl, auto) { names.push_back(decl.name); });
        throw record_error(unknown_field(key, names));
      }
    }
    for_each_field<Record>([&](const auto& decl, auto index) {
      using Member = std::remove_cvref_t<decltype(record.*(decl.member))>;
      if (kRequired<Member> && !seen[index]) {
        throw record_error("missing field `" + std::string(decl.name) + "`");
      }
    });
  } else if (params.is_array()) {
    for_each_field<Record>([&](const auto& decl, auto index) {
      if (index >= params.size()) {
        throw record_error("invalid length " + std::to_string(params.size()) +
                           ", expected struct " + std::string(Record::kName) + " with " +
                           std::to_string(kCount) + " elements");
      }
      read(decl, params[index]);
    });
    if (params.size() > kCount) {
      throw record_error("invalid length " + std::to_string(params.size()) +
                         ", expected fewer elements in array");
    }
  } else {
    throw record_error(invalid_type(params, "struct " + std::string(Record::kName)));
  }
  return record;
}

}  // namespace orvo
