#pragma once
// Which names the proxy may sign people in by. A name outside these rules is no one's: it is
// refused before any look-up, so that it can neither match a row by accident nor become an
// account on a first visit.

#include <cstddef>
#include <string_view>

namespace orvo {

// The most bytes an address may have (RFC 5321's path limit less its brackets).
inline constexpr std::size_t kSignInAddressMaxBytes = 254;

// True for an address that `parse_email` accepts, of at most 254 bytes (the domain need not be
// dotted: "ops@localhost"), and for a name without "@" that is a valid display name (1 to 100
// characters) with no white space or control character in it.
bool is_sign_in_name(std::string_view name);

}  // namespace orvo
