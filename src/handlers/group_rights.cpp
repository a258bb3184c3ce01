// Rights of groups: replacing and reading them, and a user's effective rights.

#include <array>

#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "domain/activity.hpp"
#include "handlers/families.hpp"
#include "handlers/write_unit.hpp"
#include "identity/caller_identity.hpp"
#include "permissions/permissions.hpp"
#include "state/app_state.hpp"
#include "tables/group_rights.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

// The workspace list of one requested right: its integer elements in order, others dropped.
std::vector<std::uint64_t> workspace_list(const json& element) {
  std::vector<std::uint64_t> list;
  const auto it = element.find("workspace_ids");
  // A missing or non-array field gives the same empty list as an empty array; the call is not
  // refused for it.
  if (it == element.end() || !it->is_array()) return list;
  for (const auto& id : *it) {
    if (!is_id_value(id)) continue;
    // Called for its range check alone: the result is dropped and the list keeps the unsigned
    // value.
    storable_id(id.get<std::uint64_t>(), "workspace_ids");
    list.push_back(id.get<std::uint64_t>());
  }
  return list;
}

Async<HandlerResult> group_rights_set(AppState& state, json params, const CallContext& call) {
  const std::uint64_t group_id = required_id(params, "group_id");
  const std::int64_t group_row = storable_id(group_id, "group_id");
  const auto rights_it = params.find("rights");
  if (rights_it == params.end() || !rights_it->is_array()) {
    throw RpcError::invalid_field("rights array required", "rights", "missing");
  }
  // A reference into params, which the coroutine owns: params must stay unmoved and unchanged
  // until the write unit has finished.
  const json& rights = *rights_it;
  // Workspace ids are checked for range before anything touches the database.
  std::vector<std::vector<std::uint64_t>> lists;
  for (const auto& element : rights) {
    // A non-object gets an empty list as placeholder, so that lists[i] always belongs to
    // rights[i]. For [{"right": "a", "workspace_ids": [3, "x", 5]}, 7] the lists are {3, 5} and
    // {}; the element 7 is refused inside the unit.
    lists.push_back(element.is_object() ? workspace_list(element) : std::vector<std::uint64_t>{});
  }

  co_return co_await write_unit(state, call, [&](db::Conn& conn) -> HandlerResult {
    // Comes before the check of the elements, so a caller without the right gets the permission
    // error even when an element is malformed.
    check_permission(conn, call.caller, "group.rights.set", std::nullopt);
    // All elements are checked before the first write. The grant loop relies on it: on a const
    // json, operator[] with an absent key is undefined behaviour.
    for (const auto& element : rights) {
      const auto right = element.is_object() ? element.find("right") : element.end();
      if (!element.is_object() || right == element.end() || !right->is_string()) {
        throw RpcError::invalid_field("each right must have a 'right' field", "rights[].right",
                                      "missing");
      }
    }

    json result = json::array();
    try {
      // Old rights go first, so the request is the whole new set: an empty array clears the group
      // and answers [].
      store::group_rights::clear(conn, group_row);
      for (std::size_t i = 0; i < rights.size(); ++i) {
        const store::GrantedRight right{rights[i]["right"].get<std::string>(), lists[i]};
        result.push_back(store::record_json(store::group_rights::grant(conn, group_row, right)));
      }
    } catch (const std::exception& e) {
      // Only the store calls are wrapped; errors from the checks above lie outside the try and
      // keep their own kind.
      throw RpcError::internal(e);
    }
    log_activity_or_warn(
        conn, std::nullopt, call.caller.user_id, "group.rights.set",
        {{"group_id", group_id}, {"rights", result}, {"rights_count", result.size()}});
    return result;
  });
}

HandlerResult group_rights_get(AppState& state, json params, const CallContext&) {
  // Unlike group.rights.set, which takes the id through storable_id, an id without a row value is
  // no error here: the answer is [].
  const auto group_row = lookup_id(required_id(params, "group_id"));
  json result = json::array();
  if (!group_row) return result;
  auto conn = state.db->read();
  try {
    for (const auto& right : store::group_rights::records(*conn, *group_row)) {
      result.push_back(store::record_json(right));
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
    // The block ends the connection's lifetime before the answer is built.
    auto conn = state.db->read();
    try {
      rights = resolve_user_rights(*conn, user_id);
    } catch (const std::exception& e) {
      throw RpcError::internal(e);
    }
  }
  json result = json::array();
  for (auto& right : rights) {
    // Entries are not merged: a right resolved twice is listed twice. Each inner pair starts with
    // a string, so the braces make an object, not an array.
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

// The span views a constexpr array of static storage, so it stays valid for the whole run.
std::span<const Method> group_rights_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
