#pragma once
// Who is calling: a local user, with the role from the `users` table and, for overlay
// devices, the address the caller was identified by.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "net/address.hpp"

namespace orvo::db {
class Conn;
}

namespace orvo {

enum class CallerRole : std::uint8_t { Customer, Support, Admin };

// Exactly "admin" and "support" name those roles; anything else (NULL included) is a customer.
CallerRole role_from_text(std::string_view text);

struct CallerIdentity {
  std::uint64_t user_id = 0;
  std::optional<net::Ipv6Bytes> device_addr;
  CallerRole role = CallerRole::Customer;

  // The look-ups run on the locked connection and return nothing when there is no such user
  // or binding. Database failures are thrown as RpcError::internal with their context.
  static std::optional<CallerIdentity> lookup_by_id(db::Conn& conn, std::uint64_t user_id);
  static std::optional<CallerIdentity> from_peer_addr(db::Conn& conn,
                                                      const net::Ipv6Bytes& address);
  // Matches `external_id` first, then `email` or `alias`.
  static std::optional<CallerIdentity> from_proxy_header(db::Conn& conn, std::string_view user);
};

// Points the overlay address at `user_id` (now in Unix seconds): a new address gets
// bound_at = last_seen = now, a known one keeps its bound_at. Runs on the locked connection;
// the caller evicts the address from the peer cache. Throws RpcError::internal.
void write_device_binding(db::Conn& conn, const net::Ipv6Bytes& address, std::uint64_t user_id,
                          std::int64_t now);

// The user a call about the caller's own data is about: `user_id` when given (it must match a
// known caller), else the caller. Only non-negative JSON integers count.
std::uint64_t resolve_self_user_id(const nlohmann::json& params);

}  // namespace orvo
