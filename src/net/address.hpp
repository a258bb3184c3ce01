#pragma once
// Socket addresses in their standard text forms, without the socket library.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvo::net {

using Ipv6Bytes = std::array<std::uint8_t, 16>;

// RFC 5952 form: lower case, the longest run (two or more) of zero groups as "::", and
// IPv4-mapped addresses as ::ffff:a.b.c.d.
std::string format_ipv6(const Ipv6Bytes& address);

struct SocketAddress {
  bool is_v6 = false;
  Ipv6Bytes v6{};                    // when is_v6
  std::array<std::uint8_t, 4> v4{};  // otherwise
  std::uint16_t port = 0;
};

// "a.b.c.d:port" or "[v6]:port".
std::string format_socket_address(const SocketAddress& address);

// Parses "a.b.c.d:port" or "[v6]:port"; on failure returns the reason.
std::variant<SocketAddress, std::string> parse_socket_address(std::string_view text);

// Parses an unsigned 16-bit decimal number with an optional leading "+"; on failure returns
// the reason ("invalid digit found in string", "number too large to fit in target type", ...).
std::variant<std::uint16_t, std::string> parse_u16(std::string_view text);

// Same rules, 64 bits; nothing when the text is not such a number.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace orvo::net
