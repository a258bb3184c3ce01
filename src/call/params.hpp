#pragma once
// Typed readings of parameters that handlers read directly, and the checked conversion of
// ids between JSON (unsigned 64-bit) and SQLite (signed 64-bit).

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvo {

struct Caller;

// The member `key` of an object; nullptr when absent or when `object` is no object.
const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key);

// A JSON integer from 0 to 2^64−1 under `key`; otherwise Validation "{key} required" with data
// {"field": key, "reason": "missing"}.
std::uint64_t required_id(const nlohmann::json& params, std::string_view key);

// Such an integer or a string of decimal digits with an optional leading "+" that fits in
// 64 bits; anything else reads as absent.
std::optional<std::uint64_t> lenient_id(const nlohmann::json& params, std::string_view key);

// Such an integer, or absent for anything else.
std::optional<std::uint64_t> optional_id(const nlohmann::json& params, std::string_view key);

// The stricter wording of some families: a JSON integer from 0 to 2^64−1, else Validation
// "{key} is required and must be an integer" with reason "missing_or_wrong_type".
std::uint64_t strict_id(const nlohmann::json& params, std::string_view key);

// The most rows one page of a list holds: a page is built whole in memory before it is sent.
inline constexpr std::int64_t kMaxPageSize = 1000;

// A page size under `limit`: a JSON integer from 0 to kMaxPageSize as given; a negative one or
// one above it (up to 2^64−1) gives kMaxPageSize; anything else gives `fallback`.
std::int64_t list_limit(const nlohmann::json& params, std::int64_t fallback);

// Where a page starts: a JSON integer from 0 to 2^64−1 under `key`, or nothing when the key is
// absent or null. Anything else fails with Validation "{key} must be a message id" and reason
// "invalid": read as absent it would answer a paging client its first page again.
std::optional<std::uint64_t> page_cursor(const nlohmann::json& params, std::string_view key);

// Whether `value` is a JSON integer from 0 to 2^64−1 (1.0 does not count).
bool is_id_value(const nlohmann::json& value);

// The user a call about the caller's own data is about: `user_id` when given (it must be the
// caller, when there is one), else the caller. Only non-negative JSON integers count.
std::uint64_t self_user_id(const nlohmann::json& params, const Caller& caller);
// The same with the `user_id` parameter already read.
std::uint64_t self_user_id(std::optional<std::uint64_t> user_id, const Caller& caller);

// An id about to be stored: ids above 2^63−1 cannot be, so they are refused with Validation
// "{field} out of range", data {"field": field, "reason": "out_of_range"}.
std::int64_t storable_id(std::uint64_t id, std::string_view field);

// An id that is only looked up: one above 2^63−1 names no row.
std::optional<std::int64_t> lookup_id(std::uint64_t id);

}  // namespace orvo
