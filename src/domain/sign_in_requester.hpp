#pragma once
// Who asks for a sign-in link, as far as the server can tell: the tokens and the request budget
// of one requester are its own, so that nobody's requests end or use up another's.

#include <optional>
#include <string>

#include "net/address.hpp"

namespace orvo {

// "rpc.sock" for calls through the proxy's socket (nothing on `tcp_peer`), which the server
// cannot tell apart; for a TCP peer its /64 prefix, as "2001:db8:1:2::/64", since one host
// often holds a whole /64; an IPv4 peer (::ffff:a.b.c.d) is its own address.
std::string sign_in_requester(const std::optional<net::Ipv6Bytes>& tcp_peer);

}  // namespace orvo
