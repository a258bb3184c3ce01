// Federated users: the proxy's directory next to the local users table. Listing fails open
// (without the proxy it lists the local users alone); claiming fails closed (without the proxy's
// word no local row is made for a name).

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <orvo_proxy/client.hpp>

#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "handlers/families.hpp"
#include "handlers/file_work.hpp"
#include "handlers/write_unit.hpp"
#include "log/log.hpp"
#include "proxy/federated_users.hpp"
#include "state/app_state.hpp"
#include "tables/users.hpp"
#include "util/echoed_text.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "orvo_roduzoriri_server::handlers::federation";
constexpr const char* kDefaultColor = "#3b82f6";

// A record the directory could not read lists as an empty one: the row still names a person the
// front end can offer.
json local_entry(const store::DirectoryUser& user) {
  json entry = user.record ? store::record_json(*user.record) : json::object();
  entry["id"] = user.id;
  entry["local"] = true;
  // A key the record holds, even as null, is the record's own statement and wins.
  for (const auto& [key, column] :
       {std::pair{"email", &user.email}, std::pair{"alias", &user.alias},
        std::pair{"external_id", &user.external_id}}) {
    if (!entry.contains(key)) entry[key] = column->value_or("");
  }
  return entry;
}

std::string username_of(const json& user) {
  const auto it = user.find("username");
  return it != user.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json federated_entry(const json& user, const std::string& username) {
  const auto id_it = user.find("id");
  const json id = id_it != user.end() ? *id_it : json(nullptr);
  const auto display = user.find("display_name");
  const json name = display != user.end() && display->is_string() ? *display : json(username);
  return json{{"alias", username}, {"email", username}, {"external_id", id},
              {"id", id},          {"local", false},    {"name", name}};
}

Async<HandlerResult> users_available(AppState& state, json, const CallContext&) {
  json users = json::array();
  std::unordered_set<std::string> known;
  {
    auto conn = state.db->read();
    try {
      for (const auto& user : store::users::directory(*conn)) {
        for (const auto* name : {&user.email, &user.alias, &user.external_id}) {
          if (*name && !(*name)->empty()) known.insert(**name);
        }
        users.push_back(local_entry(user));
      }
    } catch (const std::exception&) {
      throw RpcError::internal_from_current("collab.users.available: reading users");
    }
  }
  const std::size_t local_count = users.size();

  // Asked with no database connection held: the proxy may take up to the whole bound.
  json proxy_users = json::array();
  bool available = true;
  try {
    proxy_users = co_await on_file_pool(state, [] { return fetch_federated_users(); });
  } catch (const FederationUnavailable& e) {
    ORVO_LOG(log::Level::Warn, kLogTarget,
             "orvo_proxy federation unavailable; falling back to local users only. This is "
             "expected in standalone deployments; verify orvo_proxy socket if you're in proxy "
             "mode.",
             log::Field("error", e.what()));
    available = false;
  }

  std::size_t federated_count = 0;
  for (const json& user : proxy_users) {
    const std::string username = username_of(user);
    // Exact bytes: a different letter case is a different person to the proxy.
    if (known.contains(username)) continue;
    users.push_back(federated_entry(user, username));
    ++federated_count;
  }
  co_return json{{"federated_available", available},
                 {"federated_count", federated_count},
                 {"local_count", local_count},
                 {"users", std::move(users)}};
}

std::string read_username(const json& params) {
  const auto it = params.is_object() ? params.find("username") : params.end();
  if (params.is_object() && it != params.end() && it->is_string()) {
    const std::string_view trimmed = trim_white_space(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  throw RpcError::validation("username required");
}

std::optional<std::int64_t> find_local(AppState& state, const std::string& username) {
  auto conn = state.db->read();
  try {
    return store::users::find_id_by_name(*conn, username);
  } catch (const std::exception&) {
    // A failed look-up is a miss: the proxy still has to vouch for the name, and the insert
    // below surfaces a database that is really broken.
  }
  return std::nullopt;
}

// The display name the proxy knows `username` by; only a name the proxy vouches for is
// materialised, so an unreachable proxy refuses the claim.
std::string vouched_display_name(const std::string& username) {
  json proxy_users;
  try {
    proxy_users = fetch_federated_users();
  } catch (const FederationUnavailable& e) {
    ORVO_LOG(log::Level::Warn, kLogTarget,
             "claim_federated: orvo_proxy unreachable; refusing to materialise unverified user",
             log::Field("error", e.what()), log::Field("username", echoed(username)));
    throw RpcError::internal({"orvo_proxy federation unavailable — cannot verify federated user"});
  }
  for (const json& user : proxy_users) {
    const auto it = user.find("username");
    if (it == user.end() || !it->is_string() || it->get_ref<const std::string&>() != username) {
      continue;
    }
    const auto display = user.find("display_name");
    if (display != user.end() && display->is_string() &&
        !display->get_ref<const std::string&>().empty()) {
      return display->get<std::string>();
    }
    return username;
  }
  throw RpcError::not_found(
      fmt::format("federated user '{}' not found in orvo_proxy", echoed(username)));
}

// One unit of work, so that no reader or failure ever leaves a row with an empty record. A
// concurrent claim of the same name is ignored by the unique external_id index and rewrites the
// winner's record with the same content.
std::int64_t store_claimed_user(db::Conn& conn, const std::string& username,
                                const std::string& display) {
  store::User record;
  record.name = display;
  record.email = username;
  record.alias = display;
  record.external_id = username;
  record.avatar_url = "";
  record.color = kDefaultColor;
  record.status = "offline";
  record.status_text = "";
  record.created_at = utc_now_text();
  return *store::users::create_claimed(conn, std::move(record)).id;
}

// The proxy is asked without holding the database lock.
Async<HandlerResult> claim_federated_user(AppState& state, json params, const CallContext& call) {
  const std::string username = read_username(params);
  if (const auto existing = find_local(state, username)) {
    co_return json{{"already_existed", true}, {"id", *existing}};
  }
  const std::string display =
      co_await on_file_pool(state, [&] { return vouched_display_name(username); });
  try {
    const std::int64_t id = co_await write_unit(
        state, call, [&](db::Conn& conn) { return store_claimed_user(conn, username, display); });
    co_return json{{"already_existed", false}, {"id", id}};
  } catch (const std::exception&) {
    throw RpcError::internal_from_current("claim_federated: storing the user");
  }
}

constexpr std::array kMethods{
    Method{"collab.users.available", users_available,
           "Every local user, then every user of the authenticating proxy that has no local row "
           "yet (none of the row's email, alias or external id equals the proxy username)."}
        .limited_as(RateClass::Read)
        .only_reads(),
    Method{"collab.users.claim_federated", claim_federated_user,
           "Makes a local user of a proxy user, so that local ids can name them."},
};

}  // namespace

std::span<const Method> federation_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
