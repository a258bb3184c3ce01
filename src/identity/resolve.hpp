#pragma once
// Resolving the caller of a call through the identity caches, falling back to the database
// on a miss. The database lock is taken only for the look-up and never while a cache lock is
// held. Database failures are thrown as RpcError::internal.

#include <optional>
#include <string_view>

#include "identity/caller_identity.hpp"

namespace orvo {

struct AppState;

std::optional<CallerIdentity> resolve_peer_identity(AppState& state,
                                                    const net::Ipv6Bytes& address);
std::optional<CallerIdentity> resolve_header_identity(AppState& state, std::string_view user);

}  // namespace orvo
