#pragma once
// Groups: the look-ups their handlers share. Every operation runs on the locked connection and
// throws database failures; an id beyond SQLite's range names no row.
//
// Records that do not parse: a group's is Internal.

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace orvo::db {
class Conn;
}

namespace orvo::store::groups {

// The stored group, or nothing without a row.
std::optional<nlohmann::json> find(db::Conn& conn, std::uint64_t id);

// The stored group. Groups have no not-found answer: a missing one is Internal "group {id} not
// found", a failure like any other.
nlohmann::json get(db::Conn& conn, std::uint64_t id);

bool exists(db::Conn& conn, std::uint64_t id);

}  // namespace orvo::store::groups
