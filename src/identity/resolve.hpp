#pragma once
// Resolving the caller of a call through the identity caches, falling back to the database
// on a miss. A miss is looked up and cached under the database lock (lock order: database, then
// cache), so an eviction made under that lock is never undone by a stale answer. Database
// failures are thrown as RpcError::internal.

#include <optional>
#include <string_view>

#include "identity/caller_identity.hpp"

namespace orvo {

struct AppState;

std::optional<CallerIdentity> resolve_peer_identity(AppState& state, const net::Ipv6Bytes& address);
std::optional<CallerIdentity> resolve_header_identity(AppState& state, std::string_view user);

}  // namespace orvo
