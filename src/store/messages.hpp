#pragma once
// Messages read one at a time. Every operation runs on the locked connection and throws
// database failures; an id beyond SQLite's range names no row. Listings, searches and threads
// keep their statements with the message families, which tune them together.
//
// Records that do not parse: a message read by id is Internal.

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace orvo::db {
class Conn;
}

namespace orvo::store::messages {

// The stored message (soft-deleted ones included), or nothing when it has no row or its
// channel has none: a deleted channel takes its messages with it.
std::optional<nlohmann::json> find(db::Conn& conn, std::uint64_t id);

// The stored message whether or not its channel still has a row, or nothing without a row:
// for rules that must tell a message of a deleted channel from a missing one.
std::optional<nlohmann::json> find_row(db::Conn& conn, std::uint64_t id);

}  // namespace orvo::store::messages
