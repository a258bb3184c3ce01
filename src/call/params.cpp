/*
 * Reads ids, page sizes and page cursors out of a call's JSON parameters. The id readers share two
 * steps, find_member to locate the value and is_id_value to judge it, and differ in what follows
 * when either fails: an error, no value, or a try at reading the value as text. What they return
 * still spans the unsigned 64-bit range, so an id goes through storable_id or lookup_id to become
 * SQLite's signed integer.
 */
#include "call/params.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "call/caller.hpp"
#include "call/rpc_error.hpp"
#include "net/address.hpp"

namespace orvo {

namespace {

constexpr auto kMaxStorable = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Needs a value that is_id_value has accepted: a negative one would wrap here, -1 becoming 2^64−1.
std::uint64_t as_id(const nlohmann::json& value) {
  return value.is_number_unsigned() ? value.get<std::uint64_t>()
                                    : static_cast<std::uint64_t>(value.get<std::int64_t>());
}

}  // namespace

// The pointer leads into `object` and is valid only as long as that element is.
const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The JSON parser stores a non-negative integer as unsigned, but a value built in code from a
// signed type stays signed, so both forms are tested.
bool is_id_value(const nlohmann::json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::uint64_t required_id(const nlohmann::json& params, std::string_view key) {
  const auto* value = find_member(params, key);
  if (value == nullptr || !is_id_value(*value)) {
    throw RpcError::invalid_field(std::string(key) + " required", std::string(key), "missing");
  }
  return as_id(*value);
}

std::uint64_t strict_id(const nlohmann::json& params, std::string_view key) {
  const auto* value = find_member(params, key);
  if (value == nullptr || !is_id_value(*value)) {
    throw RpcError::invalid_field(std::string(key) + " is required and must be an integer",
                                  std::string(key), "missing_or_wrong_type");
  }
  return as_id(*value);
}

std::int64_t list_limit(const nlohmann::json& params, std::int64_t fallback) {
  const auto* value = find_member(params, "limit");
  if (value == nullptr || !value->is_number_integer()) return fallback;
  if (!value->is_number_unsigned()) {
    const auto limit = value->get<std::int64_t>();
    return limit < 0 ? kMaxPageSize : std::min(limit, kMaxPageSize);
  }
  // The cap is applied while the value is still unsigned: cast first, 2^64−1 would become -1 and
  // pass under the cap.
  const auto limit = value->get<std::uint64_t>();
  return static_cast<std::int64_t>(std::min(limit, static_cast<std::uint64_t>(kMaxPageSize)));
}

std::optional<std::uint64_t> page_cursor(const nlohmann::json& params, std::string_view key) {
  const auto* value = find_member(params, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!is_id_value(*value)) {
    throw RpcError::invalid_field(std::string(key) + " must be a message id", std::string(key),
                                  "invalid");
  }
  return as_id(*value);
}

std::optional<std::uint64_t> optional_id(const nlohmann::json& params, std::string_view key) {
  const auto* value = find_member(params, key);
  if (value == nullptr || !is_id_value(*value)) return std::nullopt;
  return as_id(*value);
}

std::optional<std::uint64_t> lenient_id(const nlohmann::json& params, std::string_view key) {
  const auto* value = find_member(params, key);
  if (value == nullptr) return std::nullopt;
  if (is_id_value(*value)) return as_id(*value);
  if (value->is_string()) return net::parse_u64(value->get_ref<const std::string&>());
  return std::nullopt;
}

std::int64_t storable_id(std::uint64_t id, std::string_view field) {
  if (id > kMaxStorable) {
    throw RpcError::invalid_field(std::string(field) + " out of range", std::string(field),
                                  "out_of_range");
  }
  return static_cast<std::int64_t>(id);
}

// Cast without the check, 2^63 would turn into a negative key.
std::optional<std::int64_t> lookup_id(std::uint64_t id) {
  if (id > kMaxStorable) return std::nullopt;
  return static_cast<std::int64_t>(id);
}

// A `user_id` of the wrong type reads as absent, so with caller 7 the string "9" gives 7, while
// the number 9 is refused by the overload below.
std::uint64_t self_user_id(const nlohmann::json& params, const Caller& caller) {
  return self_user_id(optional_id(params, "user_id"), caller);
}

std::uint64_t self_user_id(std::optional<std::uint64_t> user, const Caller& caller) {
  if (user && caller.user_id && *user != *caller.user_id) {
    throw RpcError::permission_denied(fmt::format(
        "user_id ({}) does not match authenticated identity ({})", *user, *caller.user_id));
  }
  if (user) return *user;
  if (caller.user_id) return *caller.user_id;
  throw RpcError::invalid_field("user_id required", "user_id", "missing");
}

}  // namespace orvo
