/*
 * Reads workspaces by id and answers who belongs to them. Records go through load_record, and
 * lists of users through read_user_ids, which drops values that cannot be ids.
 */
#include "store/workspaces.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "store/stored_records.hpp"
#include "store/user_ids.hpp"

namespace orvo::store::workspaces {

namespace {

constexpr std::string_view kSelect = "SELECT data FROM workspaces WHERE id = ?1";
constexpr std::string_view kHasMember =
    "SELECT COUNT(*) FROM workspace_members WHERE workspace_id = ?1 AND user_id = ?2";
// The self-join goes from the user's memberships to all memberships of the same workspaces, so the
// user's own id is in the result too. DISTINCT matters when workspaces overlap: if users 1 and 2
// share two of them, each would otherwise appear twice. The statement sets no order.
constexpr std::string_view kFellowMembers =
    "SELECT DISTINCT other.user_id FROM workspace_members AS me JOIN workspace_members AS other "
    "ON other.workspace_id = me.workspace_id WHERE me.user_id = ?1";

}  // namespace

nlohmann::json get(db::Conn& conn, std::uint64_t id) {
  auto workspace = load_record(conn, kSelect, id);
  if (!workspace) throw RpcError::not_found(fmt::format("Workspace {} not found", id));
  return std::move(*workspace);
}

bool has_member(db::Conn& conn, std::uint64_t workspace_id, std::uint64_t user_id) {
  const auto workspace = lookup_id(workspace_id);
  const auto user = lookup_id(user_id);
  if (!workspace || !user) return false;
  auto stmt = conn.prepare(kHasMember);
  stmt.bind(1, *workspace).bind(2, *user);
  return stmt.step() && stmt.int64(0) > 0;
}

bool has_member_or_false(db::Conn& conn, std::uint64_t workspace_id, std::uint64_t user_id) {
  try {
    return has_member(conn, workspace_id, user_id);
  } catch (const std::exception&) {
    // A failed query is indistinguishable from a missing membership here; callers that must tell
    // them apart need has_member.
    return false;
  }
}

std::vector<std::uint64_t> fellow_members(db::Conn& conn, std::uint64_t user_id) {
  return read_user_ids(conn, kFellowMembers, user_id);
}

}  // namespace orvo::store::workspaces
