// Users: explicit creation, first-visit accounts for proxy users (with the first-administrator
// bootstrap), reads, updates and deletion.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "domain/activity.hpp"
#include "handlers/families.hpp"
#include "handlers/file_work.hpp"
#include "handlers/write_unit.hpp"
#include "log/log.hpp"
#include "permissions/permissions.hpp"
#include "proxy/proxy_admin.hpp"
#include "state/app_state.hpp"
#include "tables/admins_group.hpp"
#include "tables/users.hpp"
#include "util/echoed_text.hpp"
#include "util/time.hpp"
#include "validation/records.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

constexpr const char* kDefaultColor = "#3b82f6";

// A proxy user's first visit: the account and, when it is the first administrator, the grant,
// all in one unit of work on the writer so that a failed grant leaves no account behind and the
// next visit tries again. `proxy_says_admin` is the proxy's answer, asked before the write began;
// without one, the first account of an empty server is the administrator, counted in this same
// unit.
store::User create_proxy_account(db::Conn& conn, const std::string& proxy_name,
                                 std::optional<bool> proxy_says_admin) {
  const std::string now = utc_now_text();
  const std::string local = proxy_name.substr(0, proxy_name.find('@'));
  store::User draft;
  draft.name = local;
  draft.email = proxy_name;
  // People are signed in by their alias too: bob@corp.test and bob@other.test must not both
  // become "bob". The later one gets no alias; an administrator may give it one.
  draft.alias = store::users::name_taken(conn, local) ? "" : local;
  draft.external_id = proxy_name;
  draft.avatar_url = "";
  draft.color = kDefaultColor;
  draft.status = "offline";
  draft.status_text = "";
  draft.created_at = now;
  auto user = store::users::create_for_proxy(conn, std::move(draft));
  if (!user) throw RpcError::internal({"user.me: account row was not inserted"});
  const std::int64_t id = *user->id;

  std::optional<std::string> reason;
  if (proxy_says_admin) {
    if (*proxy_says_admin) reason = "proxy.is_admin=1";
  } else {
    std::optional<std::int64_t> others;
    try {
      others = store::users::count_others(conn, id);
    } catch (const std::exception&) {
      // Unknown: no grant.
    }
    if (others == 0) reason = "first user on empty DB";
  }
  if (reason) {
    LOG_INFO(
        fmt::format("Granting collab admin to '{}' (id={}): {}", echoed(proxy_name), id, *reason));
    store::admins_group::grant(conn, id);
  }
  return std::move(*user);
}

Async<HandlerResult> user_me(AppState& state, json, const CallContext& call) {
  if (const auto caller = call.caller.user_id) {
    auto conn = state.db->read();
    co_return json{{"authenticated", true}, {"user", store::users::get(*conn, *caller)}};
  }
  if (!call.caller.proxy_user) co_return json{{"authenticated", false}, {"user", nullptr}};
  const std::string& proxy_name = *call.caller.proxy_user;
  if (auto existing = store::users::find_by_proxy_name(*state.db->read(), proxy_name)) {
    co_return json{{"authenticated", true}, {"user", store::record_json(*existing)}};
  }
  // Asked outside any write: a proxy that stalls (up to 3 s) must not stop every other write.
  const auto proxy_says_admin =
      co_await on_file_pool(state, [&] { return ask_proxy_is_admin(proxy_name); });
  const store::User user = co_await write_unit(state, call, [&](db::Conn& conn) {
    // A concurrent first visit of the same user may have made the account meanwhile.
    if (auto existing = store::users::find_by_proxy_name(conn, proxy_name)) {
      return std::move(*existing);
    }
    return create_proxy_account(conn, proxy_name, proxy_says_admin);
  });
  co_return json{{"authenticated", true}, {"user", store::record_json(user)}};
}

HandlerResult user_get(AppState& state, json params, const CallContext&) {
  const std::uint64_t id = required_id(params, "id");
  auto conn = state.db->read();
  return store::users::get(*conn, id);
}

HandlerResult user_list(AppState& state, json, const CallContext&) {
  auto conn = state.db->read();
  json listed = json::array();
  for (const auto& user : store::users::list(*conn)) listed.push_back(store::record_json(user));
  return listed;
}

Async<HandlerResult> user_create(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<UserCreate>(std::move(params));
  const std::string now = utc_now_text();
  co_return co_await write_unit(state, call, [&](db::Conn& conn) -> HandlerResult {
    // Creating accounts is an administrator's act.
    check_permission(conn, call.caller, "user.create", std::nullopt);
    store::User draft;
    draft.name = input.name.value;
    draft.email = input.email ? input.email->value : "";
    draft.alias = input.alias.value_or("");
    draft.avatar_url = input.avatar_url.value_or("");
    draft.color = input.color.value_or(kDefaultColor);
    draft.status = "offline";
    draft.status_text = "";
    draft.created_at = now;
    return store::record_json(store::users::create(conn, std::move(draft)));
  });
}

// A first visit keeps the proxy's name of the day as external_id, which outranks every e-mail
// and alias. Left behind by a rename, it would sign in whoever the proxy next gives that name
// to, so it follows the new e-mail. A claimed account's external_id is the directory's own
// name for it and stays. Nothing when the external_id stays.
std::optional<std::string> moved_external_id(db::Conn& conn, std::uint64_t id,
                                             const store::SignInNames& before,
                                             const store::SignInNames& after) {
  if (before.federated_claim || before.external_id.empty()) return std::nullopt;
  const bool left_behind = (after.email != before.email && before.external_id == before.email) ||
                           (after.alias != before.alias && before.external_id == before.alias);
  if (!left_behind || after.email == before.external_id) return std::nullopt;
  if (after.email.empty()) {
    throw RpcError::conflict("the account signs in by its e-mail, which cannot be empty");
  }
  if (store::users::external_id_taken(conn, after.email, id))
    throw RpcError::conflict("the e-mail is another user's sign-in name");
  return after.email;
}

Async<HandlerResult> user_update(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<UserUpdate>(std::move(params));
  json record;
  bool renamed = false;
  bool moved = false;
  co_await write_unit(state, call, [&](db::Conn& conn) {
    // Users may edit their own record; editing anyone else's needs the right.
    const bool own = call.caller.user_id == input.id;
    if (!own) check_permission(conn, call.caller, "user.update", std::nullopt);
    auto user = store::users::get_record(conn, input.id);
    const store::SignInNames before =
        store::users::sign_in_names(conn, input.id).value_or(store::SignInNames{});
    // E-mail and alias are the names people sign in by (the proxy header, the magic link): a
    // user who took someone else's would be signed in as that person. So renaming needs the
    // right on one's own account too; sending the stored value again is no renaming.
    renamed = (input.email && input.email->value != before.email) ||
              (input.alias && *input.alias != before.alias);
    if (own && renamed) check_permission(conn, call.caller, "user.update", std::nullopt);
    if (input.name) user.name = input.name->value;
    if (input.email) user.email = input.email->value;
    if (input.alias) user.alias = *input.alias;
    if (input.avatar_url) user.avatar_url = *input.avatar_url;
    if (input.color) user.color = *input.color;
    // A stored value that is no object cannot take the fields: that fails before any check.
    record = store::record_json(user);
    store::SignInNames after = before;
    after.email = user.email.value_or("");
    after.alias = user.alias.value_or("");
    if (const auto external_id = moved_external_id(conn, input.id, before, after)) {
      after.external_id = *external_id;
      user.external_id = *external_id;
      record["external_id"] = *external_id;
      moved = true;
    }
    store::users::save(conn, input.id, user, after.external_id);
  });
  // A proxy name that now means nobody (or someone else) must be looked up afresh.
  if (renamed) state.header_identity_cache.erase_user(input.id);
  if (moved) {
    LOG_INFO("user's sign-in name moved to the new e-mail", log::Field("user_id", input.id));
  }
  co_return record;
}

Async<HandlerResult> user_delete(AppState& state, json params, const CallContext& call) {
  const std::uint64_t id = required_id(params, "id");
  bool deleted = false;
  co_await write_unit(state, call, [&](db::Conn& conn) {
    check_permission(conn, call.caller, "user.delete", std::nullopt);
    deleted = store::users::remove(conn, id);
  });
  // Every cached name or device of the user goes, not only its current e-mail and aliases.
  state.header_identity_cache.erase_user(id);
  state.peer_identity_cache.erase_user(id);
  co_return json{{"deleted", deleted}};
}

// The account roles a holder of the admin right may give.
constexpr std::array<std::string_view, 3> kRoles{"customer", "support", "admin"};

Async<HandlerResult> user_role_set(AppState& state, json params, const CallContext& call) {
  const std::uint64_t id = required_id(params, "user_id");
  const auto given = params.find("role");
  if (given == params.end() || !given->is_string() ||
      std::find(kRoles.begin(), kRoles.end(), given->get_ref<const std::string&>()) ==
          kRoles.end()) {
    throw RpcError::invalid_field("role must be customer, support or admin", "role", "invalid");
  }
  const std::string role = given->get<std::string>();
  co_await write_unit(state, call, [&](db::Conn& conn) {
    check_permission(conn, call.caller, "user.role.set", std::nullopt);
    if (!store::users::set_role(conn, id, role)) {
      throw RpcError::not_found(fmt::format("User {} not found", id));
    }
    log_activity_or_warn(conn, std::nullopt, call.caller.user_id, "user.role.set",
                         {{"role", role}, {"user_id", id}});
  });
  // Callers are settled from the caches: the next call of the user reads the new role.
  state.header_identity_cache.erase_user(id);
  state.peer_identity_cache.erase_user(id);
  co_return json{{"role", role}, {"user_id", id}};
}

constexpr std::array kMethods{
    Method{"user.create", user_create, "Creates a user."},
    Method{"user.get", user_get, "One user."}.limited_as(RateClass::Read).only_reads().wait_free(),
    Method{"user.list", user_list, "Every user, oldest first."}
        .limited_as(RateClass::Read)
        .only_reads(),
    Method{"user.update", user_update, "Changes the given fields of a user."},
    Method{"user.delete", user_delete, "Deletes a user and its device bindings."},
    Method{"user.me", user_me, "The caller's own account."}.open(),
    Method{"user.role.set", user_role_set,
           "Gives a user the account role customer, support or admin."},
};

}  // namespace

std::span<const Method> user_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
