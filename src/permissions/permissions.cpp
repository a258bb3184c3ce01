/*
 * Decides whether a caller may carry out an action. check_permission gathers the groups above the
 * user, reads the rights granted to them, maps the action to one Rule and returns at the first
 * right that satisfies it; running out of rights means refusal. Nothing here keeps rights between
 * checks, so each one outside development mode walks the groups again.
 */
#include "permissions/permissions.hpp"

#include <fmt/format.h>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "permissions/depth_first.hpp"
#include "tables/groups.hpp"

namespace orvo {

namespace {

// Lookups run at depths 0 to 9, which makes ten levels of groups: depth 0 finds the user's own
// groups, depth 9 the last ones.
constexpr unsigned kMaxDepth = 9;

// Which right, short of admin, is enough for an action. Admin has no part in these rules because
// check_permission tests it first.
enum class Rule { AdminOnly, WorkspaceManage, ChannelManage, WorkspaceAdmin, GroupManage };

Rule rule_for(std::string_view action) {
  if (action == "workspace.create" || action == "workspace.update" ||
      action == "workspace.delete") {
    return Rule::WorkspaceManage;
  }
  if (action == "channel.create" || action == "channel.update" || action == "channel.delete" ||
      action == "channel.archive") {
    return Rule::ChannelManage;
  }
  if (action == "message.send" || action == "message.update" || action == "message.delete" ||
      action == "document.update" || action == "document.delete" || action == "document.share") {
    return Rule::WorkspaceAdmin;
  }
  if (action == "group.create" || action == "group.update" || action == "group.delete" ||
      action == "group.member.add" || action == "group.member.remove") {
    return Rule::GroupManage;
  }
  // An action not listed above, a misspelt one included, is left to admins. A new action needs an
  // entry here before other rights can allow it.
  return Rule::AdminOnly;
}

bool in_scope(const ResolvedRight& right, std::optional<std::uint64_t> scope) {
  // Has to come before the loop, which would turn an empty list into a refusal.
  if (right.workspace_ids.empty()) return true;
  // No scope compares as 0, which is never a workspace id.
  const std::uint64_t workspace = scope.value_or(0);
  for (const auto id : right.workspace_ids) {
    if (id == workspace) return true;
  }
  return false;
}

// Only the channel and workspace_admin rules look at the scope. A channel_manage right for
// workspace 3 passes with scope 3 and fails with scope 7 or with none; for workspace_manage and
// group_manage the workspace list plays no part.
bool passes(Rule rule, const ResolvedRight& right, std::optional<std::uint64_t> scope) {
  switch (rule) {
    case Rule::WorkspaceManage:
      return right.right == "workspace_manage";
    case Rule::GroupManage:
      return right.right == "group_manage";
    case Rule::ChannelManage:
      return (right.right == "workspace_admin" || right.right == "channel_manage") &&
             in_scope(right, scope);
    case Rule::WorkspaceAdmin:
      return right.right == "workspace_admin" && in_scope(right, scope);
    case Rule::AdminOnly:
      return false;
  }
  return false;
}

// The groups that directly contain `member`: a user at depth 0, a group above; none past the
// depth limit.
std::vector<std::uint64_t> containing_groups(db::Conn& conn, std::uint64_t member, unsigned depth) {
  std::vector<std::uint64_t> groups;
  const auto member_row = lookup_id(member);
  if (depth > kMaxDepth || !member_row) return groups;
  const auto containing = depth == 0 ? store::groups::groups_with_user(conn, *member_row)
                                     : store::groups::groups_with_group(conn, *member_row);
  for (const std::int64_t group : containing) {
    // A negative row id would wrap in the cast, -1 becoming 18446744073709551615, so such rows are
    // dropped.
    if (group >= 0) groups.push_back(static_cast<std::uint64_t>(group));
  }
  return groups;
}

}  // namespace

void collect_groups(db::Conn& conn, std::uint64_t member, std::vector<std::uint64_t>& found,
                    std::unordered_set<std::uint64_t>& seen, unsigned depth) {
  // The walk starts one level up, so only the first lookup can run at depth 0 and treat its id as
  // a user; every id the walk visits is looked up as a group.
  walk_depth_first(containing_groups(conn, member, depth), depth + 1,
                   [&](std::uint64_t group, unsigned level) -> WalkStep<std::uint64_t> {
                     // A group reached by two paths keeps its first position and is not expanded
                     // again, which also ends cycles.
                     if (!seen.insert(group).second) return {};
                     found.push_back(group);
                     return {containing_groups(conn, group, level)};
                   });
}

std::vector<ResolvedRight> resolve_user_rights(db::Conn& conn, std::uint64_t user_id) {
  std::vector<std::uint64_t> groups;
  std::unordered_set<std::uint64_t> seen;
  collect_groups(conn, user_id, groups, seen, 0);
  std::vector<ResolvedRight> rights;
  for (const auto group : groups) {
    for (auto& right : store::group_rights::granted(conn, static_cast<std::int64_t>(group))) {
      rights.push_back(std::move(right));
    }
  }
  return rights;
}

void check_permission(db::Conn& conn, const Caller& caller, std::string_view action,
                      std::optional<std::uint64_t> scope) {
  if (caller.dev_mode) return;
  if (!caller.user_id) throw RpcError::unauthenticated();
  std::vector<ResolvedRight> rights;
  // Only the reading of rights is wrapped, so a database failure is not mistaken for a refusal and
  // the other errors thrown here keep their own kind.
  try {
    rights = resolve_user_rights(conn, *caller.user_id);
  } catch (const std::exception& e) {
    throw RpcError::internal({"resolve_user_rights failed: " + std::string(e.what())});
  }
  const Rule rule = rule_for(action);
  for (const auto& right : rights) {
    // An admin right passes for any action, whatever its workspace list says.
    if (right.right == "admin" || passes(rule, right, scope)) return;
  }
  throw RpcError::permission_denied(
      fmt::format("caller '{}' lacks permission for '{}'", *caller.user_id, action));
}

}  // namespace orvo
