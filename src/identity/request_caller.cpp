#include "identity/request_caller.hpp"

#include <algorithm>

#include "log/log.hpp"

namespace orvo {

namespace {

// Addresses of the overlay network lie in 400::/7.
bool in_overlay(const net::Ipv6Bytes& address) {
  return address[0] == 0x04 || address[0] == 0x05;
}

}  // namespace

RequestClaims read_request_claims(bool ostrale_auto, bool via_unix_socket,
                                  const std::optional<net::SocketAddress>& peer,
                                  const std::optional<std::string>& user_header) {
  RequestClaims claims{overlay_peer(ostrale_auto, peer), usable_header(user_header),
                       via_unix_socket};
  if (claims.user && claims.user->empty()) claims.user.reset();
  return claims;
}

std::optional<std::string> proxy_user_claim(const RequestClaims& claims, bool dev_mode) {
  if (dev_mode || !claims.via_unix_socket) return std::nullopt;
  return claims.user;
}

Caller settle_request_caller(const IdentitySources& sources, const RequestClaims& claims,
                             std::optional<std::uint64_t> picked_user) {
  CallerClaims caller_claims{claims.device, proxy_user_claim(claims, sources.dev_mode),
                             std::nullopt};
  if (sources.dev_mode) caller_claims.picked_user = picked_user;
  return settle_caller(sources, caller_claims);
}

std::optional<net::Ipv6Bytes> peer_key(const std::optional<net::SocketAddress>& peer) {
  if (!peer) return std::nullopt;
  if (peer->is_v6) return peer->v6;
  // IPv4 peers as ::ffff:a.b.c.d, so that both kinds share one key space.
  net::Ipv6Bytes mapped{};
  mapped[10] = mapped[11] = 0xff;
  std::copy(peer->v4.begin(), peer->v4.end(), mapped.begin() + 12);
  return mapped;
}

std::optional<net::Ipv6Bytes> overlay_peer(bool ostrale_auto,
                                           const std::optional<net::SocketAddress>& peer) {
  if (!peer || !peer->is_v6) return std::nullopt;
  if (ostrale_auto && !in_overlay(peer->v6)) {
    LOG_DEBUG("non-overlay peer_addr filtered (D-08)",
              log::Field("peer", net::format_socket_address(*peer)));
    return std::nullopt;
  }
  return peer->v6;
}

std::optional<std::string> usable_header(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const bool printable = std::all_of(value->begin(), value->end(),
                                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
  if (!printable) return std::nullopt;
  return value;
}

}  // namespace orvo
