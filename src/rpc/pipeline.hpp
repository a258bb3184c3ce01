#pragma once
// The RPC pipeline: one POST /rpc body in, one JSON-RPC response out. It settles the caller
// into the call's context, dispatches, and counts and logs the call.
// It never throws; every failure becomes an error response.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "net/address.hpp"

namespace orvo {

struct AppState;

// The authentication headers as received: the first occurrence of each, raw bytes.
struct RpcHeaders {
  std::optional<std::string> user;     // X-Orvo-User
  std::optional<std::string> context;  // X-Orvo-Context
  std::optional<std::string> claims;   // X-Orvo-Claims
};

struct RpcTransport {
  // Only the Unix socket sits behind the authenticating proxy, so only there is
  // X-Orvo-User honoured.
  bool via_unix_socket = true;
  std::optional<net::SocketAddress> peer;  // TCP connections only
};

// Returns the serialized response object.
std::string handle_rpc(AppState& state, const RpcHeaders& headers, const RpcTransport& transport,
                       nlohmann::json body);

// Whether the call in `body` provably cannot block, so that it may be answered on an I/O
// thread: `system.ping` or `rpc.health`, from a caller settled without the database (found in
// an identity cache, or none at all), while the per-call log line is off. False is always safe.
bool answers_without_blocking(const AppState& state, const RpcHeaders& headers,
                              const RpcTransport& transport, std::string_view body);

// Whether the call in `body` only reads: one call of the read rate class, or a typing relay,
// which writes nothing. Such calls run on threads apart from writes, which each hold a thread
// while their group commits, so that reads never queue behind waiting writers. Only the choice of
// thread rests on it: false is always safe, and a read-class method that writes still works.
bool only_reads(std::string_view body);

// The peer that identifies a device: IPv6 only, and with an "auto:" listener only addresses of
// the overlay network (400::/7); others are logged at debug level and ignored.
std::optional<net::Ipv6Bytes> overlay_peer(bool ostrale_auto,
                                           const std::optional<net::SocketAddress>& peer);

// A header value counts only when every byte is a tab or printable ASCII.
std::optional<std::string> usable_header(const std::optional<std::string>& value);

}  // namespace orvo
