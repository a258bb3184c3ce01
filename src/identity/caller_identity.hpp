#pragma once
// Finding the local user behind a caller: by id, by a bound device's address, by the proxy's
// user header. The look-ups run on the locked connection and return nothing when there is no such
// user or binding. Database failures are thrown as RpcError::internal with their context.

#include <cstdint>
#include <optional>
#include <string_view>

#include "call/caller.hpp"
#include "net/address.hpp"

namespace orvo::db {
class Conn;
}

namespace orvo {

std::optional<CallerIdentity> find_identity_by_id(db::Conn& conn, std::uint64_t user_id);
std::optional<CallerIdentity> find_identity_by_device(db::Conn& conn,
                                                      const net::Ipv6Bytes& address);
// What a proxy name finds. `ambiguous` when no `external_id` matches and two or more users have
// it as `email` or `alias`: the name then names nobody.
struct ProxyUserMatch {
  std::optional<CallerIdentity> identity;
  bool ambiguous = false;
};

// Matches `external_id` first, then `email` or `alias`.
ProxyUserMatch find_identity_by_proxy_user(db::Conn& conn, std::string_view user);

// Points the overlay address at `user_id` (now in Unix seconds): a new address gets
// bound_at = last_seen = now, a known one keeps its bound_at. Runs on the locked connection;
// the caller evicts the address from the peer cache. Throws RpcError::internal.
void write_device_binding(db::Conn& conn, const net::Ipv6Bytes& address, std::uint64_t user_id,
                          std::int64_t now);

}  // namespace orvo
