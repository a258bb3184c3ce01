// Users: explicit creation, first-visit accounts for proxy users (with the first-administrator
// bootstrap), reads, updates and deletion.

#include <array>

#include <fmt/format.h>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "handlers/families.hpp"
#include "log/log.hpp"
#include "permissions/permissions.hpp"
#include "proxy/proxy_admin.hpp"
#include "state/app_state.hpp"
#include "store/stored_records.hpp"
#include "store/users.hpp"
#include "util/echoed_text.hpp"
#include "util/time.hpp"
#include "validation/records.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

constexpr const char* kDefaultColor = "#3b82f6";

constexpr std::string_view kSelectByProxyName =
    "SELECT data FROM users WHERE external_id = ?1 OR email = ?1 OR alias = ?1";
constexpr std::string_view kInsertProxyUser =
    "INSERT OR IGNORE INTO users (email, alias, external_id, data, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kNameTaken =
    "SELECT 1 FROM users WHERE alias = ?1 OR email = ?1 LIMIT 1";
constexpr std::string_view kInsertUser =
    "INSERT INTO users (email, alias, data, created_at) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kUpdateData = "UPDATE users SET data = ?1 WHERE id = ?2";
constexpr std::string_view kUpdateUser =
    "UPDATE users SET email = ?1, alias = ?2, external_id = ?3, data = ?4 WHERE id = ?5";
constexpr std::string_view kSelectSignInNames =
    "SELECT email, alias, external_id, federated_claim FROM users WHERE id = ?1";
constexpr std::string_view kExternalIdTaken =
    "SELECT 1 FROM users WHERE external_id = ?1 AND id != ?2 LIMIT 1";
constexpr std::string_view kList = "SELECT data FROM users ORDER BY created_at, id";
constexpr std::string_view kCountOthers = "SELECT COUNT(*) FROM users WHERE id != ?1";
constexpr std::string_view kFindAdmins =
    "SELECT id FROM groups WHERE name = 'admins' AND workspace_id IS NULL ORDER BY id LIMIT 1";
constexpr std::string_view kCreateAdmins =
    "INSERT OR IGNORE INTO groups (workspace_id, name, data) VALUES (NULL, 'admins', '{}')";
constexpr std::string_view kJoinAdmins =
    "INSERT OR IGNORE INTO group_members (group_id, member_id, member_type, data) "
    "VALUES (?1, ?2, 'user', '{}')";
constexpr std::string_view kGrantAdmin =
    "INSERT OR IGNORE INTO group_rights (group_id, right, workspace_ids, data) "
    "VALUES (?1, 'admin', '[]', '{}')";
constexpr std::string_view kDelete = "DELETE FROM users WHERE id = ?1";

std::string text_or_empty(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

void grant_admin(db::Conn& conn, std::int64_t user_id) {
  auto group = conn.query_int64(kFindAdmins);
  if (!group) {
    conn.prepare(kCreateAdmins).run();
    group = conn.query_int64(kFindAdmins);
  }
  if (!group) throw RpcError::internal({"the admins group could not be created"});
  conn.prepare(kJoinAdmins).bind(1, *group).bind(2, user_id).run();
  conn.prepare(kGrantAdmin).bind(1, *group).run();
}

// A proxy user's first visit: the account and, when it is the first administrator, the grant,
// all in one unit of work on the writer so that a failed grant leaves no account behind and the
// next visit tries again. `proxy_says_admin` is the proxy's answer, asked before the write began;
// without one, the first account of an empty server is the administrator, counted in this same
// unit.
json create_proxy_account(db::Conn& conn, const std::string& proxy_name,
                          std::optional<bool> proxy_says_admin) {
  const std::string now = utc_now_text();
  const std::string local = proxy_name.substr(0, proxy_name.find('@'));
  // People are signed in by their alias too: bob@corp.test and bob@other.test must not both
  // become "bob". The later one gets no alias; an administrator may give it one.
  auto taken = conn.prepare(kNameTaken);
  taken.bind(1, local);
  const std::string alias = taken.step() ? "" : local;
  conn.prepare(kInsertProxyUser)
      .bind(1, proxy_name)
      .bind(2, alias)
      .bind(3, proxy_name)
      .bind(4, std::string_view())
      .bind(5, now)
      .run();
  if (conn.changes() == 0) throw RpcError::internal({"user.me: account row was not inserted"});
  const std::int64_t id = conn.last_insert_rowid();
  const json record{{"id", id},
                    {"name", local},
                    {"email", proxy_name},
                    {"alias", alias},
                    {"external_id", proxy_name},
                    {"avatar_url", ""},
                    {"color", kDefaultColor},
                    {"status", "offline"},
                    {"status_text", ""},
                    {"created_at", now}};
  conn.prepare(kUpdateData).bind(1, to_stored_text(record)).bind(2, id).run();

  std::optional<std::string> reason;
  if (proxy_says_admin) {
    if (*proxy_says_admin) reason = "proxy.is_admin=1";
  } else {
    std::optional<std::int64_t> others;
    try {
      auto count = conn.prepare(kCountOthers);
      count.bind(1, id);
      if (count.step()) others = count.int64(0);
    } catch (const std::exception&) {
      // Unknown: no grant.
    }
    if (others == 0) reason = "first user on empty DB";
  }
  if (reason) {
    LOG_INFO(
        fmt::format("Granting collab admin to '{}' (id={}): {}", echoed(proxy_name), id, *reason));
    grant_admin(conn, id);
  }
  return record;
}

std::optional<json> find_by_proxy_name(db::Conn& conn, const std::string& proxy_name) {
  auto stmt = conn.prepare(kSelectByProxyName);
  stmt.bind(1, proxy_name);
  if (!stmt.step()) return std::nullopt;
  return parse_stored(stmt.text(0));
}

HandlerResult user_me(AppState& state, json, const CallContext& call) {
  if (const auto caller = call.caller.user_id) {
    auto conn = state.db->read();
    return json{{"authenticated", true}, {"user", store::users::get(*conn, *caller)}};
  }
  if (!call.caller.proxy_user) return json{{"authenticated", false}, {"user", nullptr}};
  const std::string& proxy_name = *call.caller.proxy_user;
  if (auto existing = find_by_proxy_name(*state.db->read(), proxy_name)) {
    return json{{"authenticated", true}, {"user", std::move(*existing)}};
  }
  // Asked outside any write: a proxy that stalls (up to 3 s) must not stop every other write.
  const auto proxy_says_admin = ask_proxy_is_admin(proxy_name);
  json user = state.db->write([&](db::Conn& conn) {
    // A concurrent first visit of the same user may have made the account meanwhile.
    if (auto existing = find_by_proxy_name(conn, proxy_name)) return std::move(*existing);
    return create_proxy_account(conn, proxy_name, proxy_says_admin);
  });
  return json{{"authenticated", true}, {"user", std::move(user)}};
}

HandlerResult user_get(AppState& state, json params, const CallContext&) {
  const std::uint64_t id = required_id(params, "id");
  auto conn = state.db->read();
  return store::users::get(*conn, id);
}

HandlerResult user_list(AppState& state, json, const CallContext&) {
  auto conn = state.db->read();
  return list_records(*conn, kList, Unparsable::AsNull);
}

HandlerResult user_create(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<UserCreate>(std::move(params));
  const std::string now = utc_now_text();
  return state.db->write([&](db::Conn& conn) -> HandlerResult {
    // Creating accounts is an administrator's act.
    check_permission(conn, call.caller, "user.create", std::nullopt);
    const std::string email = input.email ? input.email->value : "";
    const std::string alias = input.alias.value_or("");
    conn.prepare(kInsertUser)
        .bind(1, email)
        .bind(2, alias)
        .bind(3, std::string_view())
        .bind(4, now)
        .run();
    const std::int64_t id = conn.last_insert_rowid();
    const json record{{"id", id},
                      {"name", input.name.value},
                      {"email", email},
                      {"alias", alias},
                      {"avatar_url", input.avatar_url.value_or("")},
                      {"color", input.color.value_or(kDefaultColor)},
                      {"status", "offline"},
                      {"status_text", ""},
                      {"created_at", now}};
    conn.prepare(kUpdateData).bind(1, to_stored_text(record)).bind(2, id).run();
    return record;
  });
}

// The columns people sign in by, as stored: they are compared, not the record.
struct SignInNames {
  std::string email;
  std::string alias;
  std::string external_id;
  bool federated_claim = false;
};

std::optional<SignInNames> stored_sign_in_names(db::Conn& conn, std::uint64_t id) {
  auto stmt = conn.prepare(kSelectSignInNames);
  stmt.bind(1, static_cast<std::int64_t>(id));
  if (!stmt.step()) return std::nullopt;
  return SignInNames{stmt.text(0), stmt.text(1), stmt.text(2), stmt.int64(3) != 0};
}

// A first visit keeps the proxy's name of the day as external_id, which outranks every e-mail
// and alias. Left behind by a rename, it would sign in whoever the proxy next gives that name
// to, so it follows the new e-mail. A claimed account's external_id is the directory's own
// name for it and stays. Nothing when the external_id stays.
std::optional<std::string> moved_external_id(db::Conn& conn, std::uint64_t id,
                                             const SignInNames& before, const SignInNames& after) {
  if (before.federated_claim || before.external_id.empty()) return std::nullopt;
  const bool left_behind = (after.email != before.email && before.external_id == before.email) ||
                           (after.alias != before.alias && before.external_id == before.alias);
  if (!left_behind || after.email == before.external_id) return std::nullopt;
  if (after.email.empty()) {
    throw RpcError::conflict("the account signs in by its e-mail, which cannot be empty");
  }
  auto taken = conn.prepare(kExternalIdTaken);
  taken.bind(1, after.email).bind(2, static_cast<std::int64_t>(id));
  if (taken.step()) throw RpcError::conflict("the e-mail is another user's sign-in name");
  return after.email;
}

HandlerResult user_update(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<UserUpdate>(std::move(params));
  json record;
  bool renamed = false;
  bool moved = false;
  state.db->write([&](db::Conn& conn) {
    // Users may edit their own record; editing anyone else's needs the right.
    const bool own = call.caller.user_id == input.id;
    if (!own) check_permission(conn, call.caller, "user.update", std::nullopt);
    record = store::users::get(conn, input.id);
    const SignInNames before = stored_sign_in_names(conn, input.id).value_or(SignInNames{});
    // E-mail and alias are the names people sign in by (the proxy header, the magic link): a
    // user who took someone else's would be signed in as that person. So renaming needs the
    // right on one's own account too; sending the stored value again is no renaming.
    renamed = (input.email && input.email->value != before.email) ||
              (input.alias && *input.alias != before.alias);
    if (own && renamed) check_permission(conn, call.caller, "user.update", std::nullopt);
    if (input.name) record["name"] = input.name->value;
    if (input.email) record["email"] = input.email->value;
    if (input.alias) record["alias"] = *input.alias;
    if (input.avatar_url) record["avatar_url"] = *input.avatar_url;
    if (input.color) record["color"] = *input.color;
    SignInNames after = before;
    after.email = text_or_empty(record, "email");
    after.alias = text_or_empty(record, "alias");
    if (const auto external_id = moved_external_id(conn, input.id, before, after)) {
      after.external_id = *external_id;
      record["external_id"] = *external_id;
      moved = true;
    }
    conn.prepare(kUpdateUser)
        .bind(1, after.email)
        .bind(2, after.alias)
        .bind(3, after.external_id)
        .bind(4, to_stored_text(record))
        .bind(5, static_cast<std::int64_t>(input.id))
        .run();
  });
  // A proxy name that now means nobody (or someone else) must be looked up afresh.
  if (renamed) state.header_identity_cache.erase_user(input.id);
  if (moved) {
    LOG_INFO("user's sign-in name moved to the new e-mail", log::Field("user_id", input.id));
  }
  return record;
}

HandlerResult user_delete(AppState& state, json params, const CallContext& call) {
  const std::uint64_t id = required_id(params, "id");
  bool deleted = false;
  state.db->write([&](db::Conn& conn) {
    check_permission(conn, call.caller, "user.delete", std::nullopt);
    if (const auto row = lookup_id(id)) {
      conn.prepare(kDelete).bind(1, *row).run();
      deleted = conn.changes() > 0;
    }
  });
  // Every cached name or device of the user goes, not only its current e-mail and aliases.
  state.header_identity_cache.erase_user(id);
  state.peer_identity_cache.erase_user(id);
  return json{{"deleted", deleted}};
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
};

}  // namespace

std::span<const Method> user_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
