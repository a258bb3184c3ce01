#include "tables/messages.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "call/params.hpp"
#include "db/db.hpp"
#include "tables/stored_records.hpp"

namespace orvo::store::messages {

namespace {

using nlohmann::json;

constexpr std::string_view kSelectInLiveChannel =
    "SELECT data FROM messages m WHERE m.id = ?1 "
    "AND EXISTS (SELECT 1 FROM channels c WHERE c.id = m.channel_id)";
constexpr std::string_view kSelect = "SELECT data FROM messages WHERE id = ?1";
constexpr std::string_view kInsert =
    "INSERT INTO messages (channel_id, thread_id, user_id, created_at, data) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kUpdateData = "UPDATE messages SET data = ?1 WHERE id = ?2";
constexpr std::string_view kIndex =
    "INSERT OR REPLACE INTO messages_fts(rowid, content, channel) "
    "SELECT ?1, ?2, channel_id FROM messages WHERE id = ?1";
constexpr std::string_view kUnindex = "DELETE FROM messages_fts WHERE rowid = ?1";
constexpr std::string_view kIsThreadRoot =
    "SELECT COUNT(*) FROM messages WHERE id = ?1 AND channel_id = ?2 AND thread_id IS NULL";

// The listing starts with this; filters and kListNewestFirst follow.
constexpr std::string_view kListTopLevel =
    "SELECT data FROM messages WHERE channel_id = ?1 AND thread_id IS NULL";

// Time order with the id breaking ties: messages sent in the same second keep one order from
// page to page, and a page's last message is a cursor that neither skips nor repeats a row. The
// channel index ends in the row id, so it gives this order without sorting.
constexpr std::string_view kListNewestFirst = " ORDER BY created_at DESC, id DESC";

// A thread's replies are those in its root's channel: a reply stored from another channel
// (before sending checked this) belongs to no thread. The unary "+" keeps the replies' look-up
// on the thread index; on the channel index each root would walk its whole channel.
constexpr std::string_view kThreadRoots =
    "SELECT m.data, (SELECT COUNT(*) FROM messages r WHERE r.thread_id = m.id AND "
    "+r.channel_id = m.channel_id AND json_extract(r.data, '$.deleted_at') IS NULL) AS "
    "reply_count FROM messages m WHERE m.channel_id = ?1 AND m.thread_id IS NULL AND "
    "json_extract(m.data, '$.deleted_at') IS NULL AND EXISTS (SELECT 1 FROM messages r WHERE "
    "r.thread_id = m.id AND +r.channel_id = m.channel_id AND json_extract(r.data, '$.deleted_at') "
    "IS NULL) ORDER BY m.created_at DESC, m.id DESC";

constexpr std::string_view kRootChannel =
    "SELECT m.channel_id FROM messages m WHERE m.id = ?1 "
    "AND EXISTS (SELECT 1 FROM channels c WHERE c.id = m.channel_id)";
// On the thread index, which also gives the order: it ends in the row id, which breaks ties.
constexpr std::string_view kReplies =
    "SELECT data FROM messages WHERE thread_id = ?1 AND +channel_id = ?2 "
    "ORDER BY created_at ASC, id ASC LIMIT ?3";
// The replies after reply ?4 of the thread. A cursor from elsewhere, or none at all, compares
// as NULL: an empty page.
constexpr std::string_view kRepliesAfter =
    "SELECT data FROM messages WHERE thread_id = ?1 AND +channel_id = ?2 AND (created_at, id) > "
    "(SELECT created_at, id FROM messages WHERE id = ?4 AND thread_id = ?1) "
    "ORDER BY created_at ASC, id ASC LIMIT ?3";
constexpr std::string_view kPinnedCount =
    "SELECT COUNT(*) FROM messages WHERE channel_id = ?1 AND json_extract(data, '$.pinned') = 1 "
    "AND json_extract(data, '$.deleted_at') IS NULL";
constexpr std::string_view kChannelOf =
    "SELECT json_extract(data, '$.channel_id') FROM messages WHERE id = ?1";
constexpr std::string_view kPinned =
    "SELECT data FROM messages WHERE channel_id = ?1 AND json_extract(data, '$.pinned') = 1 AND "
    "json_extract(data, '$.deleted_at') IS NULL ORDER BY created_at DESC, id DESC LIMIT 100";

// The first column of every row, in row order.
std::vector<std::string> texts(db::Stmt& stmt) {
  std::vector<std::string> out;
  while (stmt.step()) out.push_back(stmt.text(0));
  return out;
}

}  // namespace

std::optional<json> find(db::Conn& conn, std::uint64_t id) {
  return load_record(conn, kSelectInLiveChannel, id);
}

std::optional<Message> find_message(db::Conn& conn, std::uint64_t id) {
  auto stored = find(conn, id);
  if (!stored) return std::nullopt;
  return read_record<Message>(std::move(*stored));
}

std::optional<json> find_row(db::Conn& conn, std::uint64_t id) {
  return load_record(conn, kSelect, id);
}

Message create(db::Conn& conn, Message record) {
  auto insert = conn.prepare(kInsert);
  insert.bind(1, record.channel_id);
  insert.bind(2, record.thread_id.value());
  insert.bind(3, record.user_id);
  insert.bind(4, record.created_at);
  insert.bind(5, std::string_view()).run();
  record.id = conn.last_insert_rowid();
  save(conn, *record.id, record);
  return record;
}

void save(db::Conn& conn, std::int64_t id, const Message& record) {
  conn.prepare(kUpdateData).bind(1, to_stored_text(record_json(record))).bind(2, id).run();
}

void index_after_calls(db::Conn& conn, std::int64_t id, std::optional<std::string> content) {
  conn.after_calls([id, content = std::move(content)](db::Conn& writer) {
    try {
      if (content) {
        writer.prepare(kIndex).bind(1, id).bind(2, *content).run();
      } else {
        writer.prepare(kUnindex).bind(1, id).run();
      }
    } catch (const std::exception&) {
    }
  });
}

bool is_thread_root(db::Conn& conn, std::uint64_t id, std::int64_t channel_row) {
  const auto row = lookup_id(id);
  if (!row) return false;
  auto stmt = conn.prepare(kIsThreadRoot);
  stmt.bind(1, *row).bind(2, channel_row);
  return stmt.step() && stmt.int64(0) > 0;
}

std::optional<std::int64_t> root_channel(db::Conn& conn, std::int64_t row) {
  return conn.query_int64_bound(kRootChannel, row);
}

std::optional<std::int64_t> record_channel(db::Conn& conn, std::int64_t row) {
  auto stmt = conn.prepare(kChannelOf);
  stmt.bind(1, row);
  if (stmt.step() && stmt.is_integer(0)) return stmt.int64(0);
  return std::nullopt;
}

std::string top_level_statement(const TopLevelPage& page) {
  // Built piece by piece, each placeholder numbered in order.
  std::string sql(kListTopLevel);
  int next = 2;
  if (page.before) sql += fmt::format(" AND created_at < ?{}", next++);
  if (page.since_row) sql += fmt::format(" AND id > ?{}", next++);
  // A cursor from another channel, or none at all, compares as NULL: an empty page.
  if (page.before_row) {
    sql += fmt::format(
        " AND (created_at, id) < (SELECT created_at, id FROM messages WHERE id = ?{} AND "
        "channel_id = ?1)",
        next++);
  }
  sql += kListNewestFirst;
  sql += fmt::format(" LIMIT ?{}", next);
  return sql;
}

std::vector<std::string> top_level(db::Conn& conn, std::int64_t channel_row,
                                   const TopLevelPage& page) {
  auto stmt = conn.prepare(top_level_statement(page));
  int index = 1;
  stmt.bind(index++, channel_row);
  if (page.before) stmt.bind(index++, *page.before);
  if (page.since_row) stmt.bind(index++, *page.since_row);
  if (page.before_row) stmt.bind(index++, *page.before_row);
  stmt.bind(index, page.limit);
  return texts(stmt);
}

std::vector<ThreadRoot> thread_roots(db::Conn& conn, std::int64_t channel_row) {
  std::vector<ThreadRoot> roots;
  auto stmt = conn.prepare(kThreadRoots);
  stmt.bind(1, channel_row);
  while (stmt.step()) {
    json root = *parse_record(stmt.text(0), Unparsable::AsEmptyObject);
    if (!root.is_object()) root = json::object();
    roots.push_back({read_record<Message>(std::move(root)), stmt.int64(1)});
  }
  return roots;
}

std::string_view thread_roots_statement() {
  return kThreadRoots;
}

std::vector<std::string> replies(db::Conn& conn, std::int64_t thread_row, std::int64_t channel,
                                 std::int64_t limit, std::optional<std::int64_t> after_row) {
  auto stmt = conn.prepare(after_row ? kRepliesAfter : kReplies);
  stmt.bind(1, thread_row).bind(2, channel).bind(3, limit);
  if (after_row) stmt.bind(4, *after_row);
  return texts(stmt);
}

std::optional<std::int64_t> live_pin_count(db::Conn& conn, std::int64_t channel_row) {
  return conn.query_int64_bound(kPinnedCount, channel_row);
}

std::vector<std::string> live_pinned(db::Conn& conn, std::int64_t channel_row) {
  auto stmt = conn.prepare(kPinned);
  stmt.bind(1, channel_row);
  return texts(stmt);
}

}  // namespace orvo::store::messages
