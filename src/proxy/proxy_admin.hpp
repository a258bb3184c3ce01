#pragma once
// Asking the authenticating proxy whether one of its users is an administrator.

#include <optional>
#include <string_view>

namespace orvo {

// true or false when the proxy answers within 3 seconds with a user of exactly that username
// whose is_admin is a boolean or an integer; nothing otherwise (unreachable, slow, failing, or
// no such user).
std::optional<bool> ask_proxy_is_admin(std::string_view proxy_name);

}  // namespace orvo
