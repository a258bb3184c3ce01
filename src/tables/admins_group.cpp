/*
 * Finds or creates the server-wide group, then adds the membership and the right to it.
 */
#include "tables/admins_group.hpp"

#include "call/rpc_error.hpp"
#include "db/db.hpp"

namespace orvo::store::admins_group {

namespace {

// SQLite treats NULLs as distinct in a UNIQUE constraint, so one over workspace_id and name would
// not stop a second such row. Taking the lowest id makes repeated calls settle on the same group.
constexpr std::string_view kFind =
    "SELECT id FROM groups WHERE name = 'admins' AND workspace_id IS NULL ORDER BY id LIMIT 1";
constexpr std::string_view kCreate =
    "INSERT OR IGNORE INTO groups (workspace_id, name, data) VALUES (NULL, 'admins', '{}')";
constexpr std::string_view kJoin =
    "INSERT OR IGNORE INTO group_members (group_id, member_id, member_type, data) "
    "VALUES (?1, ?2, 'user', '{}')";
constexpr std::string_view kGrantAdmin =
    "INSERT OR IGNORE INTO group_rights (group_id, right, workspace_ids, data) "
    "VALUES (?1, 'admin', '[]', '{}')";

}  // namespace

void grant(db::Conn& conn, std::int64_t user_id) {
  auto group = conn.query_int64(kFind);
  if (!group) {
    conn.prepare(kCreate).run();
    // Looked up again because an ignored insert would leave the connection's last insert id
    // unchanged.
    group = conn.query_int64(kFind);
  }
  if (!group) throw RpcError::internal({"the admins group could not be created"});
  conn.prepare(kJoin).bind(1, *group).bind(2, user_id).run();
  conn.prepare(kGrantAdmin).bind(1, *group).run();
}

}  // namespace orvo::store::admins_group
