// Groups: bundles of users and nested groups that rights are granted to. The membership graph
// stays free of cycles.

#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "domain/activity.hpp"
#include "handlers/families.hpp"
#include "handlers/write_unit.hpp"
#include "permissions/group_graph.hpp"
#include "permissions/permissions.hpp"
#include "state/app_state.hpp"
#include "tables/groups.hpp"
#include "tables/users.hpp"
#include "util/time.hpp"
#include "validation/records.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

// Settles the workspace list and checks the ids before the unit, so that bad input is refused
// without taking the writer; the right to create is checked inside it.
Async<HandlerResult> group_create(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<GroupCreate>(std::move(params));
  IdList workspaces;
  // A given list wins over the single id, even when it is empty: workspace_ids [] with
  // workspace_id 4 makes a global group, while workspace_id 4 alone becomes [4]. A single id of 0
  // counts as none.
  if (input.workspace_ids) {
    workspaces = *input.workspace_ids;
  } else if (input.workspace_id && *input.workspace_id != 0) {
    workspaces = {*input.workspace_id};
  }
  // Reported under workspace_ids even when the id came in as workspace_id, since both have been
  // merged by now.
  for (const auto id : workspaces) storable_id(id, "workspace_ids");
  // The creator is the caller; the parameter names one only when there is no caller.
  const auto creator = call.caller.user_id ? call.caller.user_id : input.created_by;
  // The cast to a signed id further down relies on this check when the creator comes from the
  // parameter.
  if (!call.caller.user_id && creator) storable_id(*creator, "created_by");
  const json workspace_list = workspaces;

  co_return co_await write_unit(state, call, [&](db::Conn& conn) -> HandlerResult {
    // Asked without a workspace, even when the group will be tied to some: creating a group is not
    // judged by rights in the listed workspaces.
    check_permission(conn, call.caller, "group.create", std::nullopt);
    const std::string now = utc_now_text();
    store::Group draft;
    draft.name = input.name.value;
    draft.description = input.description ? input.description->value : "";
    // Both arms are spelled as the same Nullable type, because the conditional operator needs one
    // common type.
    draft.created_by = creator ? store::Nullable(static_cast<std::int64_t>(*creator))
                               : store::Nullable<std::int64_t>(store::kNull);
    draft.created_at = now;
    draft.updated_at = now;
    // The list is stored as an array even when empty, and listed_under reads an empty array as a
    // global group.
    draft.rest["workspace_ids"] = workspace_list;
    // Row and record are written together: no half-made group is ever visible.
    const auto group = store::groups::create(conn, std::move(draft));
    const std::int64_t id = *group.id;
    // An activity entry takes a single workspace, so the first one stands for the group: [3, 8] is
    // logged under 3, with the whole list in the details. A global group is logged under none.
    const std::optional<std::uint64_t> workspace =
        workspaces.empty() ? std::nullopt : std::optional(workspaces.front());
    log_activity_or_warn(
        conn, workspace, call.caller.user_id, "group.create",
        {{"id", id}, {"name", input.name.value}, {"workspace_ids", workspace_list}});
    return store::record_json(group);
  });
}

HandlerResult group_get(AppState& state, json params, const CallContext&) {
  const std::uint64_t id = required_id(params, "id");
  auto conn = state.db->read();
  return store::record_json(store::groups::get(*conn, id));
}

// A group is listed under a workspace it names, and under every workspace when it names none. A
// record without a workspace list may name one in `workspace_id` (0: none).
bool listed_under(const store::Group& group, std::uint64_t workspace) {
  const json& stored = group.rest;
  const auto ids = stored.find("workspace_ids");
  // Once there is an array it decides alone, and workspace_id is not looked at. A workspace_ids of
  // another type is treated as absent and falls through to the single id.
  if (ids != stored.end() && ids->is_array()) {
    if (ids->empty()) return true;
    for (const auto& id : *ids) {
      // Elements are tested before conversion, since get would throw on a string. For ["x", 5]
      // only workspace 5 matches; an array holding no usable id at all is listed under no
      // workspace.
      if (is_id_value(id) && id.get<std::uint64_t>() == workspace) return true;
    }
    return false;
  }
  const auto single = stored.find("workspace_id");
  // A missing or unusable single id means a global group, just like 0 below. With a value of 4,
  // the group is listed under workspace 4 alone.
  if (single == stored.end() || !is_id_value(*single)) return true;
  const auto value = single->get<std::uint64_t>();
  return value == 0 || value == workspace;
}

HandlerResult group_list(AppState& state, json params, const CallContext&) {
  // A missing filter and a filter of 0 both list every group.
  const auto filter = optional_id(params, "workspace_id");
  std::vector<store::Group> groups;
  {
    // The connection is given back at the end of this block, before the filtering and the JSON
    // work.
    auto conn = state.db->read();
    groups = store::groups::list(*conn);
  }
  json listed = json::array();
  for (const auto& group : groups) {
    // A stored value that is no object is listed only without a filter.
    const bool kept =
        !filter || *filter == 0 || (group.rest.is_object() && listed_under(group, *filter));
    // The is_object test above has to precede listed_under, which would find neither key in a
    // value that is no object and so take it for a global group.
    if (kept) listed.push_back(store::record_json(group));
  }
  return listed;
}

Async<HandlerResult> group_update(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<GroupUpdate>(std::move(params));
  if (input.workspace_ids) {
    for (const auto id : *input.workspace_ids) storable_id(id, "workspace_ids");
  }
  co_return co_await write_unit(state, call, [&](db::Conn& conn) -> HandlerResult {
    check_permission(conn, call.caller, "group.update", std::nullopt);
    // Read on the write connection inside the unit, so the fields that are not given keep their
    // latest stored values when the whole record is saved.
    auto group = store::groups::get(conn, input.id);
    json changed = json::array();
    store::set_if_given(group.name, changed, "name", input.name);
    store::set_if_given(group.description, changed, "description", input.description);
    if (input.workspace_ids) {
      // Replaces the list and does not merge: [3, 8] updated with [8] leaves only 8, and an empty
      // list makes the group global. An old workspace_id in the record may stay, since
      // listed_under prefers the array.
      group.rest["workspace_ids"] = *input.workspace_ids;
      changed.push_back("workspace_ids");
    }
    group.updated_at = utc_now_text();
    store::groups::save(conn, input.id, group);
    log_activity_or_warn(conn, std::nullopt, call.caller.user_id, "group.update",
                         {{"id", input.id}, {"changed", changed}});
    return store::record_json(group);
  });
}

// Changing who is inside a group that confers admin is itself an administrator's act, and so is
// deleting such a group: that empties it, and a group manager could otherwise strip every
// administrator of their rights.
void check_admin_membership_change(db::Conn& conn, const Caller& caller, std::int64_t group) {
  // An extra check on top of the method's own permission. Group delete, member add and member
  // remove call it before they write, so a refusal leaves the group as it was.
  if (confers_admin(conn, group)) {
    check_permission(conn, caller, "group.admin_members", std::nullopt);
  }
}

Async<HandlerResult> group_delete(AppState& state, json params, const CallContext& call) {
  const Caller& caller = call.caller;
  const std::uint64_t id = required_id(params, "id");
  co_return co_await write_unit(state, call, [&](db::Conn& conn) -> HandlerResult {
    check_permission(conn, call.caller, "group.delete", std::nullopt);
    bool deleted = false;
    // An id that lookup_id cannot turn into a row id matches no group, so the answer is deleted
    // false and not an error.
    if (const auto row = lookup_id(id)) {
      check_admin_membership_change(conn, caller, *row);
      deleted = store::groups::remove(conn, id);
    }
    // The attempt is logged even when nothing was deleted.
    log_activity_or_warn(conn, std::nullopt, caller.user_id, "group.delete", {{"id", id}});
    return json{{"deleted", deleted}};
  });
}

// Checks run in a fixed order: the right, the input, the group's existence, cycles, and the admin
// rule last, all in the same unit as the insert. The graph that was checked is therefore the one
// the new membership joins.
Async<HandlerResult> group_member_add(AppState& state, json params, const CallContext& call) {
  const Caller& caller = call.caller;
  co_return co_await write_unit(state, call, [&](db::Conn& conn) -> HandlerResult {
    // The right is checked before the input: a caller without it learns nothing from the answer.
    check_permission(conn, caller, "group.member.add", std::nullopt);
    const std::uint64_t group_id = required_id(params, "group_id");
    const std::uint64_t member_id = required_id(params, "member_id");
    const auto type_it = params.find("member_type");
    // A member_type that is no string is reported the same way as a missing one.
    if (type_it == params.end() || !type_it->is_string()) {
      throw RpcError::invalid_field("member_type required", "member_type", "missing");
    }
    const std::string member_type = type_it->get<std::string>();
    // Compared exactly, so "User" is refused. The stored text later decides whether
    // group_member_list looks the member up as a group or as a user.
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
    // Only a nested group can close a loop. User ids are separate from group ids, so user 7 may
    // join group 7, while group 7 may not.
    if (member_type == "group") {
      if (member_id == group_id) {
        throw RpcError::validation("a group cannot contain itself",
                                   {{"field", "member_id"}, {"group_id", group_id}});
      }
      std::unordered_set<std::int64_t> visited;
      // With group 2 inside 1 and group 3 inside 2, adding group 1 to group 3 would close the loop
      // 1, 2, 3, 1 and is refused as a conflict. The walk starts with an empty visited set at
      // depth 0.
      if (has_cycle(conn, group_row, member_row, visited, 0)) {
        throw RpcError::conflict("adding this group would create a membership cycle");
      }
    }
    check_admin_membership_change(conn, caller, group_row);
    store::GroupMember record;
    record.group_id = group_row;
    record.member_id = member_row;
    record.member_type = member_type;
    record.added_at = utc_now_text();
    store::groups::add_member(conn, record);
    log_activity_or_warn(
        conn, std::nullopt, caller.user_id, "group.member.add",
        {{"group_id", group_id}, {"member_id", member_id}, {"member_type", member_type}});
    return store::record_json(record);
  });
}

Async<HandlerResult> group_member_remove(AppState& state, json params, const CallContext& call) {
  const Caller& caller = call.caller;
  const std::uint64_t group_id = required_id(params, "group_id");
  const std::uint64_t member_id = required_id(params, "member_id");
  co_return co_await write_unit(state, call, [&](db::Conn& conn) -> HandlerResult {
    check_permission(conn, call.caller, "group.member.remove", std::nullopt);
    int affected = 0;
    const auto group_row = lookup_id(group_id);
    const auto member_row = lookup_id(member_id);
    // If either id has no row form, no membership can match: affected stays 0 and the answer is
    // removed false.
    if (group_row && member_row) {
      check_admin_membership_change(conn, caller, *group_row);
      // The member type is not passed on, so the removal goes by the two ids alone.
      affected = store::groups::remove_member(conn, *group_row, *member_row);
    }
    log_activity_or_warn(
        conn, std::nullopt, caller.user_id, "group.member.remove",
        {{"group_id", group_id}, {"member_id", member_id}, {"affected", affected}});
    return json{{"removed", affected > 0}};
  });
}

// Gives nullopt both for a group that is not found and for one without a name; the member list
// treats the two alike.
std::optional<std::string> group_name(db::Conn& conn, std::uint64_t id) {
  const auto group = store::groups::find(conn, id);
  return group ? group->name : std::nullopt;
}

std::optional<std::string> user_name(db::Conn& conn, std::uint64_t id) {
  const auto user = store::users::find(conn, id);
  // A user record arrives here as plain JSON that may have any shape, so the object, the key and
  // its type are each tested before the name is read.
  if (!user || !user->is_object()) return std::nullopt;
  const auto name = user->find("name");
  if (name == user->end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

HandlerResult group_member_list(AppState& state, json params, const CallContext&) {
  const auto group_row = lookup_id(required_id(params, "group_id"));
  json members = json::array();
  if (!group_row) return members;
  auto conn = state.db->read();
  auto rows = store::groups::memberships(*conn, *group_row);
  for (auto& row : rows) {
    // The try block is inside the loop, so one unreadable record costs only its own name; the
    // push_back after it still lists the row.
    try {
      const auto member = static_cast<std::uint64_t>(row.member_id);
      // The type picks the table, because the same number can be a user id and a group id.
      // Anything other than "group" is looked up as a user.
      const auto name =
          row.member_type == "group" ? group_name(*conn, member) : user_name(*conn, member);
      // The name is filled in only for a record that is a JSON object; others are listed as they
      // were stored.
      if (name && row.record.rest.is_object()) row.record.member_name = *name;
    } catch (const std::exception&) {
      // A member whose record cannot be read is listed without a name.
    }
    members.push_back(store::record_json(row.record));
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
  // Collects ids in the order of the walk, starting with both sets empty. A user 9 in groups 2 and
  // 3, both nested in group 1, therefore appears once when group 1 is resolved, where the walk
  // first meets them.
  resolve_users(*conn, *group_row, visited, ids, seen);
  // The records are fetched in one call after the walk, on the same connection, so both steps
  // belong to one read transaction.
  return store::users::gather(*conn, ids);
}

// The entries marked as reads use a read connection only; the other five go through write_unit and
// write an activity entry.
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
