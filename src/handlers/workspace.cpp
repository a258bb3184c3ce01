// Workspaces: the top-level containers. Creating one makes the creator a member.

#include <array>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "domain/activity.hpp"
#include "handlers/families.hpp"
#include "log/log.hpp"
#include "permissions/permissions.hpp"
#include "state/app_state.hpp"
#include "store/stored_records.hpp"
#include "store/workspaces.hpp"
#include "util/time.hpp"
#include "validation/records.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

constexpr std::string_view kInsert =
    "INSERT INTO workspaces (name, data, created_at) VALUES (?1, ?2, ?3)";
constexpr std::string_view kUpdate = "UPDATE workspaces SET name = ?1, data = ?2 WHERE id = ?3";
constexpr std::string_view kAddCreator =
    "INSERT OR IGNORE INTO workspace_members (workspace_id, user_id, data) VALUES (?1, ?2, '{}')";
constexpr std::string_view kList = "SELECT data FROM workspaces ORDER BY created_at DESC, id DESC";
constexpr std::string_view kDelete = "DELETE FROM workspaces WHERE id = ?1";

HandlerResult workspace_create(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<WorkspaceCreate>(std::move(params));
  return state.db->write([&](db::Conn& conn) -> HandlerResult {
    check_permission(conn, call.caller, "workspace.create", std::nullopt);
    const std::string now = utc_now_text();
    // The row and its record are written together: no half-made workspace is ever visible.
    conn.prepare(kInsert)
        .bind(1, std::string_view())
        .bind(2, std::string_view())
        .bind(3, now)
        .run();
    const std::int64_t id = conn.last_insert_rowid();
    const json record{{"id", id},
                      {"name", input.name.value},
                      {"description", input.description ? input.description->value : ""},
                      {"avatar_url", input.avatar_url.value_or("")},
                      {"created_at", now},
                      {"updated_at", now}};
    conn.prepare(kUpdate)
        .bind(1, input.name.value)
        .bind(2, to_stored_text(record))
        .bind(3, id)
        .run();
    if (call.caller.user_id) {
      try {
        conn.prepare(kAddCreator)
            .bind(1, id)
            .bind(2, static_cast<std::int64_t>(*call.caller.user_id))
            .run();
      } catch (const std::exception& e) {
        LOG_WARN("workspace.create: failed to auto-add creator as member",
                 log::Field("workspace_id", id), log::Field("caller_id", *call.caller.user_id),
                 log::Field("error", e.what()));
      }
    }
    log_activity_or_warn(conn, static_cast<std::uint64_t>(id), call.caller.user_id,
                         "workspace.create", {{"id", id}, {"name", input.name.value}});
    return record;
  });
}

HandlerResult workspace_get(AppState& state, json params, const CallContext&) {
  const std::uint64_t id = required_id(params, "id");
  auto conn = state.db->read();
  return store::workspaces::get(*conn, id);
}

HandlerResult workspace_list(AppState& state, json, const CallContext&) {
  auto conn = state.db->read();
  return list_records(*conn, kList, Unparsable::AsNull);
}

HandlerResult workspace_update(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<WorkspaceUpdate>(std::move(params));
  return state.db->write([&](db::Conn& conn) -> HandlerResult {
    check_permission(conn, call.caller, "workspace.update", std::nullopt);
    json record = store::workspaces::get(conn, input.id);
    json changed = json::array();
    set_if_given(record, changed, "name", input.name);
    set_if_given(record, changed, "description", input.description);
    set_if_given(record, changed, "avatar_url", input.avatar_url);
    record["updated_at"] = utc_now_text();
    const auto name = record.find("name");
    const std::string name_column =
        name != record.end() && name->is_string() ? name->get<std::string>() : "";
    conn.prepare(kUpdate)
        .bind(1, name_column)
        .bind(2, to_stored_text(record))
        .bind(3, static_cast<std::int64_t>(input.id))
        .run();
    log_activity_or_warn(conn, input.id, call.caller.user_id, "workspace.update",
                         {{"id", input.id}, {"changed", changed}});
    return record;
  });
}

HandlerResult workspace_delete(AppState& state, json params, const CallContext& call) {
  const auto caller = call.caller.user_id;
  const std::uint64_t id = required_id(params, "id");
  return state.db->write([&](db::Conn& conn) -> HandlerResult {
    check_permission(conn, call.caller, "workspace.delete", std::nullopt);
    const auto row = lookup_id(id);
    if (!row) return json{{"deleted", false}};
    conn.prepare(kDelete).bind(1, *row).run();
    const bool deleted = conn.changes() > 0;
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

std::span<const Method> workspace_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
