/*
 * Converts socket addresses and unsigned decimal numbers between text and binary form.
 * parse_unsigned does the digit work for the public number parsers and, behind a stricter check,
 * for ports; inet_pton judges the host part. Failures come back as values: a text with the reason,
 * or nothing where the caller gets no reason.
 */
#include "net/address.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace orvo::net {

namespace {

enum class NumberError { Empty, InvalidDigit, Overflow };

template <typename T>
std::variant<T, NumberError> parse_unsigned(std::string_view text) {
  if (text.empty()) return NumberError::Empty;
  // Without this test a lone "+" would lose its sign and be read as an empty run of digits, giving
  // 0.
  if (text == "+") return NumberError::InvalidDigit;
  if (text.front() == '+') text.remove_prefix(1);
  T value = 0;
  // Overflow is noted, not returned at once, so that a bad digit further on takes precedence: for
  // 16 bits, "70000x" is an invalid digit, not a number too large.
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return NumberError::InvalidDigit;
    const T digit = static_cast<T>(c - '0');
    // Checked before multiplying. For 16 bits, 6553 followed by 5 passes, as (65535 - 5) / 10 is
    // 6553, while a following 6 lowers the limit to 6552 and overflows.
    if (value > (static_cast<T>(-1) - digit) / 10) overflow = true;
    value = static_cast<T>(value * 10 + digit);
  }
  if (overflow) return NumberError::Overflow;
  return value;
}

std::string number_error_text(NumberError error) {
  switch (error) {
    case NumberError::Empty:
      return "cannot parse integer from empty string";
    case NumberError::InvalidDigit:
      return "invalid digit found in string";
    case NumberError::Overflow:
      return "number too large to fit in target type";
  }
  return "invalid number";
}

// A port in a socket address: digits only, no sign.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // parse_unsigned would accept the sign. The empty test comes first because front() needs a
  // character.
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto parsed = parse_unsigned<std::uint16_t>(text);
  if (const auto* port = std::get_if<std::uint16_t>(&parsed)) return *port;
  return std::nullopt;
}

}  // namespace

std::string format_ipv6(const Ipv6Bytes& address) {
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    // The bytes are in network order, so 0x20 and 0x01 make group 0x2001.
    groups[i] = static_cast<std::uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
  }
  const bool mapped_v4 = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                         groups[4] == 0 && groups[5] == 0xffff;
  if (mapped_v4) {
    return fmt::format("::ffff:{}.{}.{}.{}", address[12], address[13], address[14], address[15]);
  }
  // A start of 8 means no run to shorten, since the output loop below never reaches that index.
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  // A single zero group is written as 0, not shortened.
  if (best_length < 2) best_start = 8;
  std::string text;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      // The loop's own ++i skips the last group of the run.
      i += best_length - 1;
      continue;
    }
    // The "::" already separates the next group, so no further colon follows it.
    if (!text.empty() && text.back() != ':') text += ':';
    text += fmt::format("{:x}", groups[i]);
  }
  return text;
}

std::string format_socket_address(const SocketAddress& address) {
  if (address.is_v6) return fmt::format("[{}]:{}", format_ipv6(address.v6), address.port);
  return fmt::format("{}.{}.{}.{}:{}", address.v4[0], address.v4[1], address.v4[2], address.v4[3],
                     address.port);
}

std::variant<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  constexpr std::string_view kInvalid = "invalid socket address syntax";
  SocketAddress address;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The bounds test must precede the index, as "]" may be the last character. In "[::1]:80" the
    // bracket is at 4, the host is "::1" and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::string(kInvalid);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    address.is_v6 = true;
    // inet_pton needs a terminated string, which a view into `text` does not provide.
    if (inet_pton(AF_INET6, std::string(host).c_str(), address.v6.data()) != 1) {
      return std::string(kInvalid);
    }
  } else {
    // An IPv6 address without brackets is split at its first colon and then fails as an IPv4 host.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::string(kInvalid);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (inet_pton(AF_INET, std::string(host).c_str(), address.v4.data()) != 1) {
      return std::string(kInvalid);
    }
  }
  const auto parsed_port = parse_port(port);
  if (!parsed_port) return std::string(kInvalid);
  address.port = *parsed_port;
  return address;
}

std::variant<std::uint16_t, std::string> parse_u16(std::string_view text) {
  const auto parsed = parse_unsigned<std::uint16_t>(text);
  if (const auto* value = std::get_if<std::uint16_t>(&parsed)) return *value;
  return number_error_text(std::get<NumberError>(parsed));
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  const auto parsed = parse_unsigned<std::uint64_t>(text);
  if (const auto* value = std::get_if<std::uint64_t>(&parsed)) return *value;
  return std::nullopt;
}

}  // namespace orvo::net
