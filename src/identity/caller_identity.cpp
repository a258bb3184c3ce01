#include "identity/caller_identity.hpp"

#include <nlohmann/json.hpp>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "tables/device_bindings.hpp"
#include "tables/users.hpp"

namespace orvo {

namespace {

// Stored ids are never negative; a negative one names no user that a caller could be.
std::optional<std::uint64_t> user_id_of(std::optional<std::int64_t> id) {
  if (!id || *id < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*id);
}

}  // namespace

std::optional<CallerIdentity> find_identity_by_id(db::Conn& conn, std::uint64_t user_id) {
  try {
    const auto role = store::users::find_role(conn, user_id);
    if (!role) return std::nullopt;
    return CallerIdentity{user_id, std::nullopt,
                          *role ? role_from_text(**role) : CallerRole::Customer};
  } catch (const std::exception& e) {
    throw RpcError::internal({"identity lookup_by_id failed: " + std::string(e.what())});
  }
}

std::optional<CallerIdentity> find_identity_by_device(db::Conn& conn,
                                                      const net::Ipv6Bytes& address) {
  std::optional<std::uint64_t> user_id;
  try {
    user_id = user_id_of(store::device_bindings::find_user(conn, address));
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
    user_id = user_id_of(store::users::find_id_by_external_id(conn, user));
    if (!user_id) {
      const auto ids = store::users::ids_by_email_or_alias(conn, user);
      if (!ids.empty()) user_id = user_id_of(ids.front());
      // Taking whichever row came first would hand one person's account to another.
      if (user_id && ids.size() > 1) return ProxyUserMatch{std::nullopt, true};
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
    store::device_bindings::bind(conn, address, storable_id(user_id, "user_id"), now);
  } catch (const RpcError&) {
    throw;
  } catch (const std::exception& e) {
    throw RpcError::internal({"device_binding upsert failed: " + std::string(e.what())});
  }
}

}  // namespace orvo
