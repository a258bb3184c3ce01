#pragma once
// Sign-in tokens: the digests of issued magic-link tokens, each kept for the user it signs in
// and the requester that asked for it, so that one requester's requests never touch another's
// links. Every operation runs on the locked connection and throws database failures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::db {
class Conn;
}

namespace orvo::store::sign_in_tokens {

struct Issued {
  std::string digest;
  std::int64_t user_id = 0;
  std::string requester;
  std::int64_t expires_at = 0;  // Unix seconds, the last second the token works
};

// Records `token`; then, of its (user, requester), only the `keep` newest stay, and every token
// whose expiry lies before `now` goes, whoever it belongs to.
void add(db::Conn& conn, const Issued& token, std::int64_t now, std::int64_t keep);

struct Pending {
  std::int64_t user_id = 0;
  std::string role;  // the user's role column as stored
  std::string digest;
  std::int64_t expires_at = 0;
};

// The token with this digest and its user's role; nothing without one.
std::optional<Pending> find(db::Conn& conn, std::string_view digest);

// Forgets the token with this digest; nothing happens without one.
void remove(db::Conn& conn, std::string_view digest);

// Forgets every token of the user, whoever asked for it.
void end_all_of(db::Conn& conn, std::int64_t user_id);

}  // namespace orvo::store::sign_in_tokens
