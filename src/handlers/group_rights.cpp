// Rights of groups: replacing and reading them, and a user's effective rights.

#include <array>

#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "domain/activity.hpp"
#include "handlers/families.hpp"
#include "identity/caller_identity.hpp"
#include "permissions/permissions.hpp"
#include "state/app_state.hpp"
#include "store/stored_records.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

constexpr std::string_view kDeleteRights = "DELETE FROM group_rights WHERE group_id = ?1";
constexpr std::string_view kInsertRight =
    "INSERT OR REPLACE INTO group_rights (group_id, right, workspace_ids, data) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kSelectRights = "SELECT data FROM group_rights WHERE group_id = ?1";

// The workspace list of one requested right: its integer elements in order, others dropped.
json workspace_list(const json& element) {
  json list = json::array();
  const auto it = element.find("workspace_ids");
  if (it == element.end() || !it->is_array()) return list;
  for (const auto& id : *it) {
    if (!is_id_value(id)) continue;
    storable_id(id.get<std::uint64_t>(), "workspace_ids");
    list.push_back(id.get<std::uint64_t>());
  }
  return list;
}

HandlerResult group_rights_set(AppState& state, json params, const CallContext& call) {
  const std::uint64_t group_id = required_id(params, "group_id");
  const std::int64_t group_row = storable_id(group_id, "group_id");
  const auto rights_it = params.find("rights");
  if (rights_it == params.end() || !rights_it->is_array()) {
    throw RpcError::invalid_field("rights array required", "rights", "missing");
  }
  const json& rights = *rights_it;
  // Workspace ids are checked for range before anything touches the database.
  std::vector<json> lists;
  for (const auto& element : rights) {
    lists.push_back(element.is_object() ? workspace_list(element) : json::array());
  }

  return state.db->write([&](db::Conn& conn) -> HandlerResult {
    check_permission(conn, call.caller, "group.rights.set", std::nullopt);
    for (const auto& element : rights) {
      const auto right = element.is_object() ? element.find("right") : element.end();
      if (!element.is_object() || right == element.end() || !right->is_string()) {
        throw RpcError::invalid_field("each right must have a 'right' field", "rights[].right",
                                      "missing");
      }
    }

    json result = json::array();
    try {
      conn.prepare(kDeleteRights).bind(1, group_row).run();
      for (std::size_t i = 0; i < rights.size(); ++i) {
        const std::string& right = rights[i]["right"].get_ref<const std::string&>();
        json stored{{"group_id", group_id}, {"right", right}, {"workspace_ids", lists[i]}};
        conn.prepare(kInsertRight)
            .bind(1, group_row)
            .bind(2, right)
            .bind(3, lists[i].dump())
            .bind(4, stored.dump(-1, ' ', false, json::error_handler_t::replace))
            .run();
        result.push_back(std::move(stored));
      }
    } catch (const std::exception& e) {
      throw RpcError::internal(e);
    }
    log_activity_or_warn(
        conn, std::nullopt, call.caller.user_id, "group.rights.set",
        {{"group_id", group_id}, {"rights", result}, {"rights_count", result.size()}});
    return result;
  });
}

HandlerResult group_rights_get(AppState& state, json params, const CallContext&) {
  const auto group_row = lookup_id(required_id(params, "group_id"));
  json result = json::array();
  if (!group_row) return result;
  auto conn = state.db->read();
  try {
    auto stmt = conn->prepare(kSelectRights);
    stmt.bind(1, *group_row);
    while (stmt.step()) {
      if (auto right = parse_record(stmt.text(0), Unparsable::Skip)) {
        result.push_back(std::move(*right));
      }
    }
  } catch (const std::exception& e) {
    throw RpcError::internal(e);
  }
  return result;
}

HandlerResult user_permissions(AppState& state, json params, const CallContext& call) {
  const std::uint64_t user_id = self_user_id(params, call.caller);
  std::vector<ResolvedRight> rights;
  {
    auto conn = state.db->read();
    try {
      rights = resolve_user_rights(*conn, user_id);
    } catch (const std::exception& e) {
      throw RpcError::internal(e);
    }
  }
  json result = json::array();
  for (auto& right : rights) {
    result.push_back({{"right", std::move(right.right)}, {"workspace_ids", right.workspace_ids}});
  }
  return result;
}

constexpr std::array kMethods{
    Method{"group.rights.set", group_rights_set, "Replaces all rights of a group in one unit."},
    Method{"group.rights.get", group_rights_get,
           "The stored rights of a group (no particular order); [] when it has none."}
        .limited_as(RateClass::Read)
        .only_reads(),
    Method{"user.permissions", user_permissions,
           "A user's effective rights: one entry per right of each group that contains the user, "
           "directly or through nested groups (up to ten levels)."}
        .only_reads(),
};

}  // namespace

std::span<const Method> group_rights_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
