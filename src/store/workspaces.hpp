#pragma once
// Workspaces and their members: the look-ups the families share. Every operation runs on the
// locked connection and throws database failures unless it says otherwise; an id beyond
// SQLite's range names no row.
//
// Records that do not parse: a workspace's is Internal.

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvo::db {
class Conn;
}

namespace orvo::store::workspaces {

// The stored workspace; NotFound "Workspace {id} not found" without a row.
nlohmann::json get(db::Conn& conn, std::uint64_t id);

// Whether the user is a member of the workspace.
bool has_member(db::Conn& conn, std::uint64_t workspace_id, std::uint64_t user_id);

// The same for rules that deny rather than fail: a membership that cannot be read counts as
// none.
bool has_member_or_false(db::Conn& conn, std::uint64_t workspace_id, std::uint64_t user_id);

// Everyone who shares a workspace with the user (the user included when a member), once each.
std::vector<std::uint64_t> fellow_members(db::Conn& conn, std::uint64_t user_id);

}  // namespace orvo::store::workspaces
