#include "identity/resolve.hpp"

#include <string>

#include "app_state.hpp"

namespace orvo {

std::optional<CallerIdentity> resolve_peer_identity(AppState& state,
                                                    const net::Ipv6Bytes& address) {
  if (const auto cached = state.peer_identity_cache.find(address)) {
    return CallerIdentity{cached->user_id, address, cached->role};
  }
  // Cached before the database lock is released: a sign-in that re-binds the device in between
  // would otherwise have its eviction undone by this stale answer.
  auto conn = state.db->lock();
  auto identity = CallerIdentity::from_peer_addr(*conn, address);
  if (identity) state.peer_identity_cache.insert(address, {identity->user_id, identity->role});
  return identity;
}

std::optional<CallerIdentity> resolve_header_identity(AppState& state, std::string_view user) {
  const std::string key(user);
  if (const auto cached = state.header_identity_cache.find(key)) {
    return CallerIdentity{cached->user_id, std::nullopt, cached->role};
  }
  // As above: user deletion and renames evict after their own database work.
  auto conn = state.db->lock();
  auto identity = CallerIdentity::from_proxy_header(*conn, user);
  if (identity) state.header_identity_cache.insert(key, {identity->user_id, identity->role});
  return identity;
}

}  // namespace orvo
