/*
 * Writes fixture rows for users, channels and memberships. A user's or channel's JSON must contain
 * the id that SQLite assigns on insert, so each is written in two steps: insert the row, take its
 * rowid, then update `data` with the completed record. Memberships carry no id of their own and
 * need one insert.
 */
#include "store/seed_rows.hpp"

#include <string_view>

#include "db/db.hpp"
#include "store/stored_records.hpp"

namespace orvo::store::seed_rows {

namespace {

constexpr std::string_view kInsertUser =
    "INSERT INTO users (email, alias, external_id, data, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kUpdateUser = "UPDATE users SET data = ?1 WHERE id = ?2";
constexpr std::string_view kInsertChannel =
    "INSERT INTO channels (workspace_id, data, created_at) VALUES (?1, ?2, ?3)";
constexpr std::string_view kUpdateChannel = "UPDATE channels SET data = ?1 WHERE id = ?2";
constexpr std::string_view kInsertChannelMember =
    "INSERT INTO channel_members (channel_id, user_id, data) VALUES (?1, ?2, ?3)";

// Turns an absent value into SQL NULL, so a missing member never reaches its column as an empty
// string or zero.
template <typename T>
void bind_optional(db::Stmt& stmt, int index, const std::optional<T>& value) {
  if (value) {
    stmt.bind(index, *value);
  } else {
    stmt.bind_null(index);
  }
}

}  // namespace

User insert_user(db::Conn& conn, User record) {
  auto insert = conn.prepare(kInsertUser);
  bind_optional(insert, 1, record.email);
  bind_optional(insert, 2, record.alias);
  bind_optional(insert, 3, record.external_id);
  insert.bind(4, to_stored_text(record_json(record)));
  bind_optional(insert, 5, record.created_at);
  insert.run();
  // Read before anything else is inserted on this connection, since a later insert would change
  // the answer. It replaces any id the caller had set, which the insert ignores as a column.
  record.id = conn.last_insert_rowid();
  conn.prepare(kUpdateUser).bind(1, to_stored_text(record_json(record))).bind(2, *record.id).run();
  return record;
}

Channel insert_channel(db::Conn& conn, Channel record) {
  auto insert = conn.prepare(kInsertChannel);
  bind_optional(insert, 1, record.workspace_id);
  // Only holds the place of `data`; the update below stores the real record once the id is known.
  insert.bind(2, std::string_view());
  bind_optional(insert, 3, record.created_at);
  insert.run();
  record.id = conn.last_insert_rowid();
  conn.prepare(kUpdateChannel)
      .bind(1, to_stored_text(record_json(record)))
      .bind(2, *record.id)
      .run();
  return record;
}

void insert_channel_member(db::Conn& conn, const ChannelMembership& membership) {
  auto insert = conn.prepare(kInsertChannelMember);
  bind_optional(insert, 1, membership.channel_id);
  bind_optional(insert, 2, membership.user_id);
  insert.bind(3, to_stored_text(record_json(membership)));
  insert.run();
}

}  // namespace orvo::store::seed_rows
