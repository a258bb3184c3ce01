#include "identity/caller_identity.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "db/db.hpp"

namespace orvo {

namespace {

constexpr std::string_view kSelectRole = "SELECT role FROM users WHERE id = ?1";
constexpr std::string_view kSelectBinding =
    "SELECT user_id FROM device_bindings WHERE ostrale_addr = ?1";
constexpr std::string_view kSelectByExternalId = "SELECT id FROM users WHERE external_id = ?1";
constexpr std::string_view kSelectByEmailOrAlias =
    "SELECT id FROM users WHERE email = ?1 OR alias = ?1 LIMIT 2";
constexpr std::string_view kUpsertBinding =
    "INSERT INTO device_bindings (ostrale_addr, user_id, device_label, bound_at, last_seen) "
    "VALUES (?1, ?2, NULL, ?3, ?3) ON CONFLICT(ostrale_addr) DO UPDATE SET "
    "user_id   = excluded.user_id, last_seen = excluded.last_seen";

// Stored ids are never negative; a negative one names no user that a caller could be.
std::optional<std::uint64_t> first_id(db::Stmt& stmt) {
  if (!stmt.step()) return std::nullopt;
  const std::int64_t id = stmt.int64(0);
  if (id < 0) return std::nullopt;
  return static_cast<std::uint64_t>(id);
}

}  // namespace

std::optional<CallerIdentity> find_identity_by_id(db::Conn& conn, std::uint64_t user_id) {
  const auto row_id = lookup_id(user_id);
  if (!row_id) return std::nullopt;
  try {
    auto stmt = conn.prepare(kSelectRole);
    stmt.bind(1, *row_id);
    if (!stmt.step()) return std::nullopt;
    const CallerRole role = stmt.is_null(0) ? CallerRole::Customer : role_from_text(stmt.text(0));
    return CallerIdentity{user_id, std::nullopt, role};
  } catch (const std::exception& e) {
    throw RpcError::internal({"identity lookup_by_id failed: " + std::string(e.what())});
  }
}

std::optional<CallerIdentity> find_identity_by_device(db::Conn& conn,
                                                      const net::Ipv6Bytes& address) {
  std::optional<std::uint64_t> user_id;
  try {
    auto stmt = conn.prepare(kSelectBinding);
    stmt.bind(1, net::format_ipv6(address));
    user_id = first_id(stmt);
  } catch (const std::exception& e) {
    throw RpcError::internal({"from_peer_addr lookup failed: " + std::string(e.what())});
  }
  if (!user_id) return std::nullopt;
  auto identity = find_identity_by_id(conn, *user_id);
  if (identity) identity->device_addr = address;
  return identity;
}

ProxyUserMatch find_identity_by_proxy_user(db::Conn& conn, std::string_view user) {
  std::optional<std::uint64_t> user_id;
  try {
    auto by_external_id = conn.prepare(kSelectByExternalId);
    by_external_id.bind(1, user);
    user_id = first_id(by_external_id);
    if (!user_id) {
      auto by_name = conn.prepare(kSelectByEmailOrAlias);
      by_name.bind(1, user);
      user_id = first_id(by_name);
      // Taking whichever row came first would hand one person's account to another.
      if (user_id && by_name.step()) return ProxyUserMatch{std::nullopt, true};
    }
  } catch (const std::exception& e) {
    throw RpcError::internal({"identity resolution failed: " + std::string(e.what())});
  }
  if (!user_id) return {};
  return ProxyUserMatch{find_identity_by_id(conn, *user_id), false};
}

void write_device_binding(db::Conn& conn, const net::Ipv6Bytes& address, std::uint64_t user_id,
                          std::int64_t now) {
  try {
    conn.prepare(kUpsertBinding)
        .bind(1, net::format_ipv6(address))
        .bind(2, storable_id(user_id, "user_id"))
        .bind(3, now)
        .run();
  } catch (const RpcError&) {
    throw;
  } catch (const std::exception& e) {
    throw RpcError::internal({"device_binding upsert failed: " + std::string(e.what())});
  }
}

}  // namespace orvo
