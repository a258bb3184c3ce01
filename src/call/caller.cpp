/*
 * Reads a role from its text, matching case exactly, and stops calls that lack a user.
 */
#include "call/caller.hpp"

#include "call/rpc_error.hpp"

namespace orvo {

CallerRole role_from_text(std::string_view text) {
  if (text == "admin") return CallerRole::Admin;
  if (text == "support") return CallerRole::Support;
  return CallerRole::Customer;
}

std::optional<std::uint64_t> require_caller(const Caller& caller) {
  // Past this check, an empty result can only mean development mode.
  if (!caller.user_id && !caller.dev_mode) throw RpcError::unauthenticated();
  return caller.user_id;
}

}  // namespace orvo
