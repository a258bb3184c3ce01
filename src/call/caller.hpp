#pragma once
// Who a call acts for. The caller is settled once, before the handler runs, from what the
// transport vouches for (the proxy's user header, a bound device's address) or, in development
// mode, from the user picker; handlers read it from here and never from their parameters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/address.hpp"

namespace orvo {

enum class CallerRole : std::uint8_t { Customer, Support, Admin };

// Exactly "admin" and "support" name those roles; anything else (NULL included) is a customer.
CallerRole role_from_text(std::string_view text);

// A local user known to the `users` table, with the address it was identified by when it
// called from a bound device.
struct CallerIdentity {
  std::uint64_t user_id = 0;
  std::optional<net::Ipv6Bytes> device_addr;
  CallerRole role = CallerRole::Customer;
};

struct Caller {
  // The user the call acts as. In development mode the picker may name an id that has no row.
  std::optional<std::uint64_t> user_id;
  // Set when `user_id` names a known user.
  std::optional<CallerIdentity> identity;
  // The proxy's name for a user who has no account yet (only `user.me` gets this far).
  std::optional<std::string> proxy_user;
  // Development mode: every permission check passes and anonymous calls act as nobody.
  bool dev_mode = false;
};

// The acting user. Without one, Unauthenticated, except in development mode, where the call
// goes on as nobody.
std::optional<std::uint64_t> require_caller(const Caller& caller);

}  // namespace orvo
