#include "tables/sign_in_tokens.hpp"

#include "db/db.hpp"

namespace orvo::store::sign_in_tokens {

namespace {

constexpr std::string_view kInsert =
    "INSERT INTO sign_in_tokens (token_hash, user_id, requester, expires_at) "
    "VALUES (?1, ?2, ?3, ?4)";
// Row ids only grow past the largest one present, so the highest ids are the newest tokens.
constexpr std::string_view kKeepNewest =
    "DELETE FROM sign_in_tokens WHERE user_id = ?1 AND requester = ?2 AND id NOT IN "
    "(SELECT id FROM sign_in_tokens WHERE user_id = ?1 AND requester = ?2 "
    "ORDER BY id DESC LIMIT ?3)";
constexpr std::string_view kForgetExpired = "DELETE FROM sign_in_tokens WHERE expires_at < ?1";
constexpr std::string_view kFind =
    "SELECT t.user_id, u.role, t.token_hash, t.expires_at FROM sign_in_tokens t "
    "JOIN users u ON u.id = t.user_id WHERE t.token_hash = ?1";
constexpr std::string_view kRemove = "DELETE FROM sign_in_tokens WHERE token_hash = ?1";
constexpr std::string_view kEndAllOf = "DELETE FROM sign_in_tokens WHERE user_id = ?1";

}  // namespace

void add(db::Conn& conn, const Issued& token, std::int64_t now, std::int64_t keep) {
  conn.prepare(kInsert)
      .bind(1, token.digest)
      .bind(2, token.user_id)
      .bind(3, token.requester)
      .bind(4, token.expires_at)
      .run();
  conn.prepare(kKeepNewest).bind(1, token.user_id).bind(2, token.requester).bind(3, keep).run();
  // Tokens nobody presents would otherwise stay for good.
  conn.prepare(kForgetExpired).bind(1, now).run();
}

std::optional<Pending> find(db::Conn& conn, std::string_view digest) {
  auto stmt = conn.prepare(kFind);
  stmt.bind(1, digest);
  if (!stmt.step()) return std::nullopt;
  return Pending{stmt.int64(0), stmt.text(1), stmt.text(2), stmt.int64(3)};
}

void remove(db::Conn& conn, std::string_view digest) {
  conn.prepare(kRemove).bind(1, digest).run();
}

void end_all_of(db::Conn& conn, std::int64_t user_id) {
  conn.prepare(kEndAllOf).bind(1, user_id).run();
}

}  // namespace orvo::store::sign_in_tokens
