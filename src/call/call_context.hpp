#pragma once
// What a handler may know about its call besides the parameters.

#include <cstddef>
#include <optional>

#include "call/caller.hpp"
#include "net/address.hpp"

namespace orvo {

struct CallContext {
  Caller caller;
  std::optional<net::Ipv6Bytes> peer;      // after the overlay filter
  std::optional<net::Ipv6Bytes> tcp_peer;  // any TCP peer, IPv4 as ::ffff:a.b.c.d; none on rpc.sock
  // The size of the call's body, which its write units bring to their commit group's byte cap.
  std::size_t body_bytes = 0;
};

}  // namespace orvo
