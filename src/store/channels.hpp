#pragma once
// Channels and their memberships: the look-ups the families share. Every operation runs on the
// locked connection and throws database failures unless it says otherwise; an id beyond
// SQLite's range names no row.
//
// Records that do not parse: a channel's is Internal; a membership's reads as {}
// (Unparsable::AsEmptyObject), a member without a role.

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "call/rpc_error.hpp"

namespace orvo::db {
class Conn;
}

namespace orvo::store::channels {

// NotFound "Ticket {id} not found": the support front end's word is the one clients show.
RpcError not_found(std::uint64_t id);

// The stored channel, or nothing without a row.
std::optional<nlohmann::json> find(db::Conn& conn, std::uint64_t id);

// The stored channel; not_found without a row.
nlohmann::json get(db::Conn& conn, std::uint64_t id);

bool exists(db::Conn& conn, std::uint64_t id);

// The channel row's `workspace_id` column. Nothing without a channel, a row or a non-negative
// value, and also when it cannot be read: it only labels audit rows, which never fail a call.
std::optional<std::uint64_t> workspace_of(db::Conn& conn, std::optional<std::uint64_t> channel_id);

// Whether the user is a member. A membership of a channel that has no row (a deleted one)
// counts as none.
bool is_member(db::Conn& conn, std::uint64_t channel_id, std::uint64_t user_id);

// The same for rules that deny rather than fail: a membership that cannot be read counts as
// none.
bool is_member_or_false(db::Conn& conn, std::uint64_t channel_id, std::uint64_t user_id);

// Whether the user's membership carries the role "admin".
bool is_admin(db::Conn& conn, std::uint64_t channel_id, std::uint64_t user_id);

// The members' user ids in ascending order; none once the channel has no row. Rows that hold
// no user id are skipped.
std::vector<std::uint64_t> member_ids(db::Conn& conn, std::uint64_t channel_id);

}  // namespace orvo::store::channels
