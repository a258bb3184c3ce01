/*
 * Turns a peer address into a text key, testing for no address, then IPv4-mapped, then other IPv6.
 */
#include "domain/sign_in_requester.hpp"

#include <algorithm>

namespace orvo {

namespace {

bool is_ipv4_mapped(const net::Ipv6Bytes& address) {
  return std::all_of(address.begin(), address.begin() + 10,
                     [](std::uint8_t b) { return b == 0; }) &&
         address[10] == 0xff && address[11] == 0xff;
}

}  // namespace

std::string sign_in_requester(const std::optional<net::Ipv6Bytes>& tcp_peer) {
  if (!tcp_peer) return "rpc.sock";
  // Must come before the masking: bytes 12 to 15 hold the IPv4 address, so zeroing them would give
  // all IPv4 peers one key.
  if (is_ipv4_mapped(*tcp_peer)) return net::format_ipv6(*tcp_peer);
  net::Ipv6Bytes prefix = *tcp_peer;
  std::fill(prefix.begin() + 8, prefix.end(), std::uint8_t{0});
  return net::format_ipv6(prefix) + "/64";
}

}  // namespace orvo
