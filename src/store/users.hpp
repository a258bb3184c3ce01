#pragma once
// Users: the look-ups the families share. Every operation runs on the locked connection and
// throws database failures; an id beyond SQLite's range names no row.
//
// Records that do not parse: a user read by id is Internal; users gathered by id leave it out
// (Unparsable::Skip).

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "call/rpc_error.hpp"

namespace orvo::db {
class Conn;
}

namespace orvo::store::users {

// NotFound "User {id} not found".
RpcError not_found(std::uint64_t id);

// The stored user, or nothing without a row.
std::optional<nlohmann::json> find(db::Conn& conn, std::uint64_t id);

// The stored user; not_found without a row.
nlohmann::json get(db::Conn& conn, std::uint64_t id);

bool exists(db::Conn& conn, std::uint64_t id);

// The records of the users with these row ids, in the same order; ids without a row are left
// out.
nlohmann::json gather(db::Conn& conn, const std::vector<std::int64_t>& rows);

}  // namespace orvo::store::users
