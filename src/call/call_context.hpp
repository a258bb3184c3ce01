#pragma once
// What a handler may know about its call besides the parameters.

#include <optional>

#include "call/caller.hpp"
#include "net/address.hpp"

namespace orvo {

struct CallContext {
  Caller caller;
  std::optional<net::Ipv6Bytes> peer;      // after the overlay filter
  std::optional<net::Ipv6Bytes> tcp_peer;  // any TCP peer, IPv4 as ::ffff:a.b.c.d; none on rpc.sock
};

}  // namespace orvo
