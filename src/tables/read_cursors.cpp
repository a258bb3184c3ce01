/*
 * Keeps one stored cursor per channel and user, and counts the messages above it. `save` replaces
 * the whole record, so a caller changing one field must pass on the `rest` it got from `find`, or
 * the other stored keys are lost.
 */
#include "tables/read_cursors.hpp"

#include "call/params.hpp"
#include "db/db.hpp"
#include "tables/stored_records.hpp"

namespace orvo::store::read_cursors {

namespace {

// The conflict target needs a unique constraint on exactly these two columns; SQLite rejects the
// statement without one.
constexpr std::string_view kUpsert =
    "INSERT INTO read_cursors (channel_id, user_id, data) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(channel_id, user_id) DO UPDATE SET data = ?3";
constexpr std::string_view kSelect =
    "SELECT data FROM read_cursors WHERE channel_id = ?1 AND user_id = ?2 "
    "AND EXISTS (SELECT 1 FROM channels WHERE id = ?1)";

}  // namespace

void save(db::Conn& conn, std::int64_t channel_id, std::int64_t user_id, const ReadCursor& cursor) {
  conn.prepare(kUpsert)
      .bind(1, channel_id)
      .bind(2, user_id)
      .bind(3, to_stored_text(record_json(cursor)))
      .run();
}

std::optional<ReadCursor> find(db::Conn& conn, std::uint64_t channel_id, std::uint64_t user_id) {
  const auto channel_row = lookup_id(channel_id);
  const auto user_row = lookup_id(user_id);
  if (!channel_row || !user_row) return std::nullopt;
  auto stmt = conn.prepare(kSelect);
  stmt.bind(1, *channel_row).bind(2, *user_row);
  if (!stmt.step()) return std::nullopt;
  return read_record<ReadCursor>(parse_stored(stmt.text(0)));
}

std::vector<UnreadCount> unread_counts(db::Conn& conn, std::uint64_t workspace_id,
                                       std::uint64_t user_id) {
  std::vector<UnreadCount> counts;
  const auto workspace_row = lookup_id(workspace_id);
  const auto user_row = lookup_id(user_id);
  if (!workspace_row || !user_row) return counts;
  auto stmt = conn.prepare(kUnreadCounts);
  // The statement numbers the user first, the reverse of this function's parameters. A channel
  // without a cursor counts from position 0, and one with nothing unread still gives a row, with
  // 0.
  stmt.bind(1, *user_row).bind(2, *workspace_row);
  while (stmt.step()) counts.push_back({stmt.int64(0), stmt.int64(1)});
  return counts;
}

}  // namespace orvo::store::read_cursors
