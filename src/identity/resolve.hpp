#pragma once
// Settling the caller of a call from what its transport vouches for. Device and proxy-user
// look-ups go through the identity caches and fall back to a read of the database on a miss;
// the caches' generations keep an answer read before a committed change out of them.

#include <cstdint>
#include <optional>
#include <string>

#include "call/caller.hpp"
#include "identity/identity_cache.hpp"
#include "net/address.hpp"

namespace orvo::db {
class Db;
}

namespace orvo {

struct IdentitySources {
  db::Db& db;
  PeerIdentityCache& devices;
  HeaderIdentityCache& proxy_users;
  bool dev_mode = false;
};

// Who a call says it comes from.
struct CallerClaims {
  std::optional<net::Ipv6Bytes> device;      // an overlay peer address
  std::optional<std::string> proxy_user;     // the proxy's user header, where it is honoured
  std::optional<std::uint64_t> picked_user;  // the development user picker; 0 names nobody
};

// A bound device first, then the proxy's user, then (development mode only) the picker. A proxy
// user name that is not a sign-in name (`is_sign_in_name`) is logged and refused with
// RpcError::unauthenticated. A proxy user without an account settles as no user, with
// `proxy_user` kept. A picked id above
// 2^63−1 is refused with Validation "caller_id out of range"; in development mode an id without
// a row still names the caller. Database failures are logged and thrown as
// RpcError::internal "identity resolution failed".
Caller settle_caller(const IdentitySources& sources, const CallerClaims& claims);

}  // namespace orvo
