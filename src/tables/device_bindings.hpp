#pragma once
// Device bindings: which user an overlay device address signs in. Every operation runs on the
// locked connection and throws database failures. Bindings carry no record.

#include <cstdint>
#include <optional>

#include "net/address.hpp"

namespace orvo::db {
class Conn;
}

namespace orvo::store::device_bindings {

// The user id the address is bound to, as stored; nothing without a binding.
std::optional<std::int64_t> find_user(db::Conn& conn, const net::Ipv6Bytes& address);

// Binds the address to the user at `now` (Unix seconds): a new binding is bound and last seen
// then; an existing one moves to the user and keeps when it was first bound.
void bind(db::Conn& conn, const net::Ipv6Bytes& address, std::int64_t user_id, std::int64_t now);

}  // namespace orvo::store::device_bindings
