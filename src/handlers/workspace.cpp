// Workspaces: the top-level containers. Creating one makes the creator a member.

#include <array>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "domain/activity.hpp"
#include "handlers/families.hpp"
#include "handlers/write_unit.hpp"
#include "log/log.hpp"
#include "permissions/permissions.hpp"
#include "state/app_state.hpp"
#include "tables/workspaces.hpp"
#include "util/time.hpp"
#include "validation/records.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

// The input is parsed before the write unit is queued, so params that fail to parse take no place
// on the writer. The work captures `input` and `call` by reference; this holds because the
// coroutine stays suspended in co_await until the unit has ended.
Async<HandlerResult> workspace_create(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<WorkspaceCreate>(std::move(params));
  co_return co_await write_unit(state, call, [&](db::Conn& conn) -> HandlerResult {
    check_permission(conn, call.caller, "workspace.create", std::nullopt);
    // One clock reading serves both timestamps, so a new row starts with created_at equal to
    // updated_at.
    const std::string now = utc_now_text();
    store::Workspace draft;
    draft.name = input.name.value;
    draft.description = input.description ? input.description->value : "";
    draft.avatar_url = input.avatar_url.value_or("");
    draft.created_at = now;
    draft.updated_at = now;
    // The row and its record are written together: no half-made workspace is ever visible.
    const auto workspace = store::workspaces::create(conn, std::move(draft));
    // Read from the row that create returned, since `draft` has been moved from by now.
    const std::int64_t id = *workspace.id;
    // A caller without a user id creates a workspace that gets no member here.
    if (call.caller.user_id) {
      try {
        store::workspaces::add_member(conn, id, *call.caller.user_id);
      } catch (const std::exception& e) {
        // The exception stops here because letting it leave the lambda would undo the whole unit,
        // the new workspace included. The answer looks the same either way; only this line tells
        // that the creator was not added.
        LOG_WARN("workspace.create: failed to auto-add creator as member",
                 log::Field("workspace_id", id), log::Field("caller_id", *call.caller.user_id),
                 log::Field("error", e.what()));
      }
    }
    log_activity_or_warn(conn, static_cast<std::uint64_t>(id), call.caller.user_id,
                         "workspace.create", {{"id", id}, {"name", input.name.value}});
    return store::record_json(workspace);
  });
}

HandlerResult workspace_get(AppState& state, json params, const CallContext&) {
  // The id is checked before a read connection is taken, so a bad request does not occupy one.
  const std::uint64_t id = required_id(params, "id");
  auto conn = state.db->read();
  return store::record_json(store::workspaces::get(*conn, id));
}

HandlerResult workspace_list(AppState& state, json, const CallContext&) {
  auto conn = state.db->read();
  // Starts as an array because a default json is null: with no workspaces the answer is [] and not
  // null.
  json listed = json::array();
  for (const auto& workspace : store::workspaces::list(*conn)) {
    listed.push_back(store::record_json(workspace));
  }
  return listed;
}

Async<HandlerResult> workspace_update(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<WorkspaceUpdate>(std::move(params));
  co_return co_await write_unit(state, call, [&](db::Conn& conn) -> HandlerResult {
    check_permission(conn, call.caller, "workspace.update", std::nullopt);
    // The row is read inside the unit, on the writer thread, so no other write unit can change it
    // between this read and the save below, which would otherwise overwrite that change.
    auto workspace = store::workspaces::get(conn, input.id);
    json changed = json::array();
    store::set_if_given(workspace.name, changed, "name", input.name);
    store::set_if_given(workspace.description, changed, "description", input.description);
    store::set_if_given(workspace.avatar_url, changed, "avatar_url", input.avatar_url);
    // Set whether or not a field was given, so an update naming only the id still moves updated_at
    // and is still logged.
    workspace.updated_at = utc_now_text();
    store::workspaces::save(conn, input.id, workspace);
    log_activity_or_warn(conn, input.id, call.caller.user_id, "workspace.update",
                         {{"id", input.id}, {"changed", changed}});
    return store::record_json(workspace);
  });
}

Async<HandlerResult> workspace_delete(AppState& state, json params, const CallContext& call) {
  const auto caller = call.caller.user_id;
  const std::uint64_t id = required_id(params, "id");
  co_return co_await write_unit(state, call, [&](db::Conn& conn) -> HandlerResult {
    check_permission(conn, call.caller, "workspace.delete", std::nullopt);
    const bool deleted = store::workspaces::remove(conn, id);
    // When remove reports false, nothing is logged and the caller gets {"deleted": false} as a
    // normal result, not an error.
    if (deleted) log_activity_or_warn(conn, id, caller, "workspace.delete", {{"id", id}});
    return json{{"deleted", deleted}};
  });
}

constexpr std::array kMethods{
    Method{"workspace.create", workspace_create,
           "Creates a workspace; the caller becomes its first member."},
    Method{"workspace.get", workspace_get, "One workspace."}
        .limited_as(RateClass::Read)
        .only_reads(),
    Method{"workspace.list", workspace_list, "Every workspace, newest first."}
        .limited_as(RateClass::Read)
        .only_reads(),
    Method{"workspace.update", workspace_update, "Changes the given fields of a workspace."},
    Method{"workspace.delete", workspace_delete,
           "Deletes a workspace row (its channels, documents and groups stay)."},
};

}  // namespace

// The span points into kMethods, which has static storage, so callers may keep it for the life of
// the program.
std::span<const Method> workspace_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
