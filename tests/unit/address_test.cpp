/*
 * Checks the conversion of IP addresses, socket addresses and unsigned integers between text and
 * values. The system's inet_pton supplies the input bytes for format_ipv6, so the formatter is not
 * tested against its own parser. Socket addresses are parsed and then formatted again, while
 * refused input must yield a reason or, for 64-bit numbers, no value.
 */
#include "net/address.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace orvo::net {
namespace {

Ipv6Bytes v6(const char* text) {
  Ipv6Bytes bytes{};
  EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  return bytes;
}

TEST(Address, Ipv6TextForm) {
  // The longest run of zero groups becomes "::", the first one on a tie, and a single zero group
  // stays. In 4A0:0:0:1:0:0:0:2 the run of three beats the run of two.
  const std::vector<std::pair<const char*, const char*>> cases{
      {"::", "::"},
      {"::1", "::1"},
      {"4a0:1234:0:0:0:0:0:1", "4a0:1234::1"},
      {"4A0:0:0:1:0:0:0:2", "4a0:0:0:1::2"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"fd00:0:0:0:0:0:0:0", "fd00::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::102:304", "::102:304"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(format_ipv6(v6(input)), expected) << input;
}

TEST(Address, SocketAddressParsing) {
  const auto v4 = std::get<SocketAddress>(parse_socket_address("127.0.0.1:7000"));
  EXPECT_FALSE(v4.is_v6);
  EXPECT_EQ(format_socket_address(v4), "127.0.0.1:7000");
  const auto v6addr = std::get<SocketAddress>(parse_socket_address("[::1]:0"));
  EXPECT_TRUE(v6addr.is_v6);
  EXPECT_EQ(format_socket_address(v6addr), "[::1]:0");
  // A plus sign is refused in a port here, although parse_u16 accepts one.
  for (const char* bad : {"::1:7000", "[::1]", "[::1]7000", "1.2.3.4", "1.2.3.4:", "1.2.3.4:+80",
                          "1.2.3.4:70000", "host:80", "[1.2.3.4]:80", ""}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_socket_address(bad))) << bad;
  }
}

TEST(Address, Unsigned16) {
  EXPECT_EQ(std::get<std::uint16_t>(parse_u16("7000")), 7000);
  EXPECT_EQ(std::get<std::uint16_t>(parse_u16("+65535")), 65535);
  EXPECT_EQ(std::get<std::string>(parse_u16("70000")), "number too large to fit in target type");
  EXPECT_EQ(std::get<std::string>(parse_u16("x")), "invalid digit found in string");
  EXPECT_EQ(std::get<std::string>(parse_u16("")), "cannot parse integer from empty string");
  EXPECT_EQ(std::get<std::string>(parse_u16("-1")), "invalid digit found in string");
}

TEST(Address, Unsigned64) {
  // The largest 64-bit value passes, and one more gives nullopt instead of wrapping to 0.
  EXPECT_EQ(parse_u64("+18446744073709551615"), 18446744073709551615ULL);
  EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_u64(" 1"), std::nullopt);
  EXPECT_EQ(parse_u64("0"), 0u);
}

}  // namespace
}  // namespace orvo::net
