#pragma once
// Settling the caller of a request, an RPC call or a download alike, from what its transport and
// headers claim.

#include <cstdint>
#include <optional>
#include <string>

#include "call/caller.hpp"
#include "identity/resolve.hpp"
#include "net/address.hpp"

namespace orvo {

// What a request says about its caller, read once per request.
struct RequestClaims {
  std::optional<net::Ipv6Bytes> device;  // see overlay_peer
  std::optional<std::string> user;       // the X-Orvo-User value, when usable and not empty
  bool via_unix_socket = true;
};

RequestClaims read_request_claims(bool ostrale_auto, bool via_unix_socket,
                                  const std::optional<net::SocketAddress>& peer,
                                  const std::optional<std::string>& user_header);

// The proxy's user, where it is honoured: in proxy mode, on the Unix socket, the only listener
// that sits behind the proxy.
std::optional<std::string> proxy_user_claim(const RequestClaims& claims, bool dev_mode);

// A bound device first, then the proxy's user, then in development mode the user the picker
// names (`picked_user`); settle_caller says how each is looked up and refused.
Caller settle_request_caller(const IdentitySources& sources, const RequestClaims& claims,
                             std::optional<std::uint64_t> picked_user);

// The peer that identifies a device: IPv6 only, and with an "auto:" listener only addresses of
// the overlay network (400::/7); others are logged at debug level and ignored.
std::optional<net::Ipv6Bytes> overlay_peer(bool ostrale_auto,
                                           const std::optional<net::SocketAddress>& peer);

// The key of a TCP peer's rate budget, for calls and downloads without a user.
std::optional<net::Ipv6Bytes> peer_key(const std::optional<net::SocketAddress>& peer);

// A header value counts only when every byte is a tab or printable ASCII.
std::optional<std::string> usable_header(const std::optional<std::string>& value);

}  // namespace orvo
