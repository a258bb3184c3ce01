// Groups: bundles of users and nested groups that rights are granted to. The membership graph
// stays free of cycles.

#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "domain/activity.hpp"
#include "handlers/families.hpp"
#include "permissions/group_graph.hpp"
#include "permissions/permissions.hpp"
#include "state/app_state.hpp"
#include "store/groups.hpp"
#include "store/stored_records.hpp"
#include "store/users.hpp"
#include "util/time.hpp"
#include "validation/records.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

constexpr std::string_view kInsert =
    "INSERT INTO groups (workspace_id, name, data, created_at) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kUpdateData = "UPDATE groups SET data = ?1 WHERE id = ?2";
constexpr std::string_view kList = "SELECT data FROM groups ORDER BY created_at, id";
constexpr std::string_view kUpdate = "UPDATE groups SET data = ?1, workspace_id = ?2 WHERE id = ?3";
constexpr std::string_view kDelete = "DELETE FROM groups WHERE id = ?1";
constexpr std::string_view kDeleteMemberships =
    "DELETE FROM group_members WHERE group_id = ?1 OR (member_id = ?1 AND member_type = 'group')";
constexpr std::string_view kAddMember =
    "INSERT OR IGNORE INTO group_members (group_id, member_id, member_type, data) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kRemoveMember =
    "DELETE FROM group_members WHERE group_id = ?1 AND member_id = ?2";
constexpr std::string_view kListMembers =
    "SELECT gm.data, gm.member_type, gm.member_id FROM group_members gm WHERE gm.group_id = ?1";

std::int64_t first_workspace_column(const json& workspace_ids) {
  if (workspace_ids.is_array() && !workspace_ids.empty() && is_id_value(workspace_ids[0])) {
    return static_cast<std::int64_t>(workspace_ids[0].get<std::uint64_t>());
  }
  return 0;
}

HandlerResult group_create(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<GroupCreate>(std::move(params));
  IdList workspaces;
  if (input.workspace_ids) {
    workspaces = *input.workspace_ids;
  } else if (input.workspace_id && *input.workspace_id != 0) {
    workspaces = {*input.workspace_id};
  }
  for (const auto id : workspaces) storable_id(id, "workspace_ids");
  // The creator is the caller; the parameter names one only when there is no caller.
  const auto creator = call.caller.user_id ? call.caller.user_id : input.created_by;
  if (!call.caller.user_id && creator) storable_id(*creator, "created_by");
  const json workspace_list = workspaces;

  return state.db->write([&](db::Conn& conn) -> HandlerResult {
    check_permission(conn, call.caller, "group.create", std::nullopt);
    const std::string now = utc_now_text();
    // Row and record are written together: no half-made group is ever visible.
    conn.prepare(kInsert)
        .bind(1, first_workspace_column(workspace_list))
        .bind(2, input.name.value)
        .bind(3, std::string_view())
        .bind(4, now)
        .run();
    const std::int64_t id = conn.last_insert_rowid();
    const json record{{"id", id},
                      {"workspace_ids", workspace_list},
                      {"name", input.name.value},
                      {"description", input.description ? input.description->value : ""},
                      {"created_by", creator ? json(*creator) : json(nullptr)},
                      {"created_at", now},
                      {"updated_at", now}};
    conn.prepare(kUpdateData).bind(1, to_stored_text(record)).bind(2, id).run();
    const std::optional<std::uint64_t> workspace =
        workspaces.empty() ? std::nullopt : std::optional(workspaces.front());
    log_activity_or_warn(
        conn, workspace, call.caller.user_id, "group.create",
        {{"id", id}, {"name", input.name.value}, {"workspace_ids", workspace_list}});
    return record;
  });
}

HandlerResult group_get(AppState& state, json params, const CallContext&) {
  const std::uint64_t id = required_id(params, "id");
  auto conn = state.db->read();
  return store::groups::get(*conn, id);
}

bool listed_under(const json& group, std::uint64_t workspace) {
  const auto ids = group.find("workspace_ids");
  if (ids != group.end() && ids->is_array()) {
    if (ids->empty()) return true;
    for (const auto& id : *ids) {
      if (is_id_value(id) && id.get<std::uint64_t>() == workspace) return true;
    }
    return false;
  }
  const auto single = group.find("workspace_id");
  if (single == group.end() || !is_id_value(*single)) return true;
  const auto value = single->get<std::uint64_t>();
  return value == 0 || value == workspace;
}

HandlerResult group_list(AppState& state, json params, const CallContext&) {
  const auto filter = optional_id(params, "workspace_id");
  json groups;
  {
    auto conn = state.db->read();
    groups = list_records(*conn, kList, Unparsable::Skip);
  }
  if (!filter || *filter == 0) return groups;
  json kept = json::array();
  for (auto& group : groups) {
    if (group.is_object() && listed_under(group, *filter)) kept.push_back(std::move(group));
  }
  return kept;
}

HandlerResult group_update(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<GroupUpdate>(std::move(params));
  if (input.workspace_ids) {
    for (const auto id : *input.workspace_ids) storable_id(id, "workspace_ids");
  }
  return state.db->write([&](db::Conn& conn) -> HandlerResult {
    check_permission(conn, call.caller, "group.update", std::nullopt);
    json record = store::groups::get(conn, input.id);
    json changed = json::array();
    set_if_given(record, changed, "name", input.name);
    set_if_given(record, changed, "description", input.description);
    set_if_given(record, changed, "workspace_ids", input.workspace_ids);
    record["updated_at"] = utc_now_text();
    const auto workspace_ids = record.find("workspace_ids");
    conn.prepare(kUpdate)
        .bind(1, to_stored_text(record))
        .bind(2, workspace_ids == record.end() ? 0 : first_workspace_column(*workspace_ids))
        .bind(3, static_cast<std::int64_t>(input.id))
        .run();
    log_activity_or_warn(conn, std::nullopt, call.caller.user_id, "group.update",
                         {{"id", input.id}, {"changed", changed}});
    return record;
  });
}

// Changing who is inside a group that confers admin is itself an administrator's act, and so is
// deleting such a group: that empties it, and a group manager could otherwise strip every
// administrator of their rights.
void check_admin_membership_change(db::Conn& conn, const Caller& caller, std::int64_t group) {
  if (confers_admin(conn, group)) {
    check_permission(conn, caller, "group.admin_members", std::nullopt);
  }
}

HandlerResult group_delete(AppState& state, json params, const CallContext& call) {
  const Caller& caller = call.caller;
  const std::uint64_t id = required_id(params, "id");
  return state.db->write([&](db::Conn& conn) -> HandlerResult {
    check_permission(conn, call.caller, "group.delete", std::nullopt);
    bool deleted = false;
    if (const auto row = lookup_id(id)) {
      check_admin_membership_change(conn, caller, *row);
      conn.prepare(kDelete).bind(1, *row).run();
      deleted = conn.changes() > 0;
      conn.prepare(kDeleteMemberships).bind(1, *row).run();
    }
    log_activity_or_warn(conn, std::nullopt, caller.user_id, "group.delete", {{"id", id}});
    return json{{"deleted", deleted}};
  });
}

HandlerResult group_member_add(AppState& state, json params, const CallContext& call) {
  const Caller& caller = call.caller;
  return state.db->write([&](db::Conn& conn) -> HandlerResult {
    // The right is checked before the input: a caller without it learns nothing from the answer.
    check_permission(conn, caller, "group.member.add", std::nullopt);
    const std::uint64_t group_id = required_id(params, "group_id");
    const std::uint64_t member_id = required_id(params, "member_id");
    const auto type_it = params.find("member_type");
    if (type_it == params.end() || !type_it->is_string()) {
      throw RpcError::invalid_field("member_type required", "member_type", "missing");
    }
    const std::string member_type = type_it->get<std::string>();
    if (member_type != "user" && member_type != "group") {
      throw RpcError::validation("member_type must be 'user' or 'group'",
                                 {{"field", "member_type"}, {"got", member_type}});
    }
    const std::int64_t group_row = storable_id(group_id, "group_id");
    const std::int64_t member_row = storable_id(member_id, "member_id");

    // Joining a group id before anyone creates it would pass every check that the group's later
    // rights call for: a member may only join a group that exists.
    if (!store::groups::exists(conn, group_id)) {
      throw RpcError::not_found(fmt::format("Group {} not found", group_id));
    }
    if (member_type == "group") {
      if (member_id == group_id) {
        throw RpcError::validation("a group cannot contain itself",
                                   {{"field", "member_id"}, {"group_id", group_id}});
      }
      std::unordered_set<std::int64_t> visited;
      if (has_cycle(conn, group_row, member_row, visited, 0)) {
        throw RpcError::conflict("adding this group would create a membership cycle");
      }
    }
    check_admin_membership_change(conn, caller, group_row);
    const json record{{"group_id", group_id},
                      {"member_id", member_id},
                      {"member_type", member_type},
                      {"added_at", utc_now_text()}};
    conn.prepare(kAddMember)
        .bind(1, group_row)
        .bind(2, member_row)
        .bind(3, member_type)
        .bind(4, to_stored_text(record))
        .run();
    log_activity_or_warn(
        conn, std::nullopt, caller.user_id, "group.member.add",
        {{"group_id", group_id}, {"member_id", member_id}, {"member_type", member_type}});
    return record;
  });
}

HandlerResult group_member_remove(AppState& state, json params, const CallContext& call) {
  const Caller& caller = call.caller;
  const std::uint64_t group_id = required_id(params, "group_id");
  const std::uint64_t member_id = required_id(params, "member_id");
  return state.db->write([&](db::Conn& conn) -> HandlerResult {
    check_permission(conn, call.caller, "group.member.remove", std::nullopt);
    int affected = 0;
    const auto group_row = lookup_id(group_id);
    const auto member_row = lookup_id(member_id);
    if (group_row && member_row) {
      check_admin_membership_change(conn, caller, *group_row);
      conn.prepare(kRemoveMember).bind(1, *group_row).bind(2, *member_row).run();
      affected = conn.changes();
    }
    log_activity_or_warn(
        conn, std::nullopt, caller.user_id, "group.member.remove",
        {{"group_id", group_id}, {"member_id", member_id}, {"affected", affected}});
    return json{{"removed", affected > 0}};
  });
}

HandlerResult group_member_list(AppState& state, json params, const CallContext&) {
  const auto group_row = lookup_id(required_id(params, "group_id"));
  json members = json::array();
  if (!group_row) return members;
  auto conn = state.db->read();
  struct Row {
    json record;
    std::string type;
    std::int64_t member;
  };
  std::vector<Row> rows;
  {
    auto stmt = conn->prepare(kListMembers);
    stmt.bind(1, *group_row);
    while (stmt.step()) {
      rows.push_back(
          {*parse_record(stmt.text(0), Unparsable::AsEmptyObject), stmt.text(1), stmt.int64(2)});
    }
  }
  for (auto& row : rows) {
    try {
      const auto member = static_cast<std::uint64_t>(row.member);
      const auto named = row.type == "group" ? store::groups::find(*conn, member)
                                             : store::users::find(*conn, member);
      if (named && named->is_object() && named->contains("name") && (*named)["name"].is_string() &&
          row.record.is_object()) {
        row.record["member_name"] = (*named)["name"];
      }
    } catch (const std::exception&) {
      // A member whose record cannot be read is listed without a name.
    }
    members.push_back(std::move(row.record));
  }
  return members;
}

HandlerResult group_members_resolve(AppState& state, json params, const CallContext&) {
  const auto group_row = lookup_id(required_id(params, "group_id"));
  json users = json::array();
  if (!group_row) return users;
  // One read transaction for the whole walk: on its own, every statement would take and drop
  // the file's read lock, which is most of the cost of a deep walk.
  auto conn = state.db->read();
  std::unordered_set<std::int64_t> visited;
  std::unordered_set<std::int64_t> seen;
  std::vector<std::int64_t> ids;
  resolve_users(*conn, *group_row, visited, ids, seen);
  return store::users::gather(*conn, ids);
}

constexpr std::array kMethods{
    Method{"group.create", group_create, "Creates a group, global or tied to workspaces."},
    Method{"group.get", group_get, "One group."}.limited_as(RateClass::Read).only_reads(),
    Method{"group.list", group_list,
           "Groups, oldest first; with a workspace, those of that workspace and the global ones."}
        .limited_as(RateClass::Read)
        .only_reads(),
    Method{"group.update", group_update, "Changes the given fields of a group."},
    Method{"group.delete", group_delete,
           "Deletes a group and its memberships (its rights rows stay)."},
    Method{"group.member.add", group_member_add,
           "Adds a user or a nested group to an existing group."},
    Method{"group.member.remove", group_member_remove, "Removes a member, whatever its type."},
    Method{"group.member.list", group_member_list,
           "The direct members of a group, with their names."}
        .limited_as(RateClass::Read)
        .only_reads(),
    Method{
        "group.members.resolve", group_members_resolve,
        "Every user in a group, directly or through nested groups, once each in depth-first order."}
        .limited_as(RateClass::Read)
        .only_reads(),
};

}  // namespace

std::span<const Method> group_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
