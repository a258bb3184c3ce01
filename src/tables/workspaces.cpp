/*
 * Stores workspaces and their memberships in SQLite. A workspace lives as JSON text in `data`,
 * which is the only column that get and list read; `name` and `created_at` are copies written
 * beside it. Creating and changing a workspace both end in save, so the real record is written in
 * one place. In save and has_member an id first passes through lookup_id, and one that yields no
 * row id ends the call without touching the database.
 */
#include "tables/workspaces.hpp"

#include <fmt/format.h>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "tables/stored_records.hpp"
#include "tables/user_ids.hpp"

namespace orvo::store::workspaces {

namespace {

constexpr std::string_view kSelect = "SELECT data FROM workspaces WHERE id = ?1";
constexpr std::string_view kList = "SELECT data FROM workspaces ORDER BY created_at DESC, id DESC";
constexpr std::string_view kInsert =
    "INSERT INTO workspaces (name, data, created_at) VALUES (?1, ?2, ?3)";
// Leaves the `created_at` column alone, so a workspace keeps its place in the list even if a later
// record carries another creation time.
constexpr std::string_view kUpdate = "UPDATE workspaces SET name = ?1, data = ?2 WHERE id = ?3";
constexpr std::string_view kDelete = "DELETE FROM workspaces WHERE id = ?1";
constexpr std::string_view kAddMember =
    "INSERT OR IGNORE INTO workspace_members (workspace_id, user_id, data) VALUES (?1, ?2, '{}')";
constexpr std::string_view kAddMemberWithRecord =
    "INSERT OR IGNORE INTO workspace_members (workspace_id, user_id, data) VALUES (?1, ?2, ?3)";
constexpr std::string_view kHasMember =
    "SELECT COUNT(*) FROM workspace_members WHERE workspace_id = ?1 AND user_id = ?2";
// The join also pairs the user's own row with itself, which is why the user appears in the result.
// DISTINCT matters when two users share several workspaces: with two in common, the other id would
// come back twice.
constexpr std::string_view kFellowMembers =
    "SELECT DISTINCT other.user_id FROM workspace_members AS me JOIN workspace_members AS other "
    "ON other.workspace_id = me.workspace_id WHERE me.user_id = ?1";

}  // namespace

Workspace get(db::Conn& conn, std::uint64_t id) {
  auto workspace = load_record(conn, kSelect, id);
  if (!workspace) throw RpcError::not_found(fmt::format("Workspace {} not found", id));
  return read_record<Workspace>(std::move(*workspace));
}

std::vector<Workspace> list(db::Conn& conn) {
  std::vector<Workspace> workspaces;
  auto stmt = conn.prepare(kList);
  while (stmt.step()) {
    workspaces.push_back(read_record<Workspace>(*parse_record(stmt.text(0), Unparsable::AsNull)));
  }
  return workspaces;
}

// Works in two steps because the record must contain its own id, which exists only after the
// insert. Both steps belong in one transaction of the caller, or a failure in save leaves a row
// with empty data.
Workspace create(db::Conn& conn, Workspace record) {
  auto insert = conn.prepare(kInsert);
  insert.bind(1, std::string_view()).bind(2, std::string_view());
  insert.bind(3, record.created_at);
  insert.run();
  record.id = conn.last_insert_rowid();
  save(conn, static_cast<std::uint64_t>(*record.id), record);
  return record;
}

void save(db::Conn& conn, std::uint64_t id, const Workspace& record) {
  const auto row = lookup_id(id);
  if (!row) return;
  conn.prepare(kUpdate)
      .bind(1, record.name.value_or(std::string()))
      .bind(2, to_stored_text(record_json(record)))
      .bind(3, *row)
      .run();
}

bool remove(db::Conn& conn, std::uint64_t id) {
  return delete_row(conn, kDelete, id);
}

void add_member(db::Conn& conn, std::int64_t workspace_id, std::uint64_t user_id) {
  // A settled caller's id is a row id, so it is within SQLite's range.
  conn.prepare(kAddMember).bind(1, workspace_id).bind(2, static_cast<std::int64_t>(user_id)).run();
}

void add_member(db::Conn& conn, std::int64_t workspace_id, std::uint64_t user_id,
                const WorkspaceMembership& membership) {
  conn.prepare(kAddMemberWithRecord)
      .bind(1, workspace_id)
      .bind(2, static_cast<std::int64_t>(user_id))
      .bind(3, to_stored_text(record_json(membership)))
      .run();
}

bool has_member(db::Conn& conn, std::uint64_t workspace_id, std::uint64_t user_id) {
  const auto workspace = lookup_id(workspace_id);
  const auto user = lookup_id(user_id);
  if (!workspace || !user) return false;
  auto stmt = conn.prepare(kHasMember);
  stmt.bind(1, *workspace).bind(2, *user);
  // COUNT(*) yields a row even when nothing matches, so the count decides the answer, not the
  // step.
  return stmt.step() && stmt.int64(0) > 0;
}

bool has_member_or_false(db::Conn& conn, std::uint64_t workspace_id, std::uint64_t user_id) {
  try {
    return has_member(conn, workspace_id, user_id);
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::uint64_t> fellow_members(db::Conn& conn, std::uint64_t user_id) {
  return read_user_ids(conn, kFellowMembers, user_id);
}

}  // namespace orvo::store::workspaces
