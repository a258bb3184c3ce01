#include "tables/attachments.hpp"

#include <algorithm>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "tables/stored_records.hpp"

namespace orvo::store::attachments {

namespace {

constexpr std::string_view kSelect = "SELECT data FROM attachments WHERE id = ?1";
constexpr std::string_view kInsert =
    "INSERT INTO attachments (message_id, data, created_at) VALUES (NULL, ?1, ?2)";
constexpr std::string_view kUpdateData = "UPDATE attachments SET data = ?1 WHERE id = ?2";
constexpr std::string_view kDelete = "DELETE FROM attachments WHERE id = ?1";
// The uploader's expression is the one idx_attachments_pending_uploader holds.
constexpr std::string_view kPendingUsage =
    "SELECT COUNT(*), COALESCE(SUM(CASE WHEN json_valid(data) THEN "
    "json_extract(data, '$.size_bytes') END), 0) FROM attachments WHERE message_id IS NULL AND "
    "(CASE WHEN json_valid(data) THEN json_extract(data, '$.uploaded_by') END) IS ?1";
constexpr std::string_view kSelectPending =
    "SELECT id, data FROM attachments WHERE message_id IS NULL AND created_at < ?1";
constexpr std::string_view kStillPending =
    "SELECT data FROM attachments WHERE id = ?1 AND message_id IS NULL";
constexpr std::string_view kDeletePending =
    "DELETE FROM attachments WHERE id = ?1 AND message_id IS NULL";

// SQLite allows 32766 variables per statement; a page of messages stays far below that in
// chunks of this size. Chunks are padded to a power of two (repeating an id, which IN ignores),
// so the statement cache holds at most ten shapes of this query.
constexpr std::size_t kIdsPerStatement = 512;

std::string in_clause_sql(std::size_t placeholders) {
  std::string sql = "SELECT data, typeof(data) FROM attachments WHERE message_id IN (";
  for (std::size_t i = 1; i <= placeholders; ++i) {
    if (i > 1) sql += ',';
    sql += '?';
    sql += std::to_string(i);
  }
  // The id breaks ties between rows created within the same second, so the order is stable.
  sql += ") ORDER BY created_at, id";
  return sql;
}

}  // namespace

std::optional<std::string> find_text(db::Conn& conn, std::uint64_t id) {
  const auto row = lookup_id(id);
  if (!row) return std::nullopt;
  auto stmt = conn.prepare(kSelect);
  stmt.bind(1, *row);
  if (!stmt.step()) return std::nullopt;
  return stmt.text(0);
}

std::optional<Attachment> find(db::Conn& conn, std::uint64_t id) {
  const auto text = find_text(conn, id);
  if (!text) return std::nullopt;
  return read_record<Attachment>(parse_stored(*text));
}

std::vector<Attachment> of_messages(db::Conn& conn, std::span<const std::uint64_t> message_ids) {
  // Each message id goes into exactly one statement, so the records of one message come from
  // one ORDER BY and keep the order a single query would give them.
  std::vector<std::int64_t> ids;
  ids.reserve(message_ids.size());
  for (const auto id : message_ids) {
    if (const auto row = lookup_id(id)) ids.push_back(*row);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  std::vector<Attachment> attachments;
  for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
    const std::size_t count = std::min(kIdsPerStatement, ids.size() - start);
    std::size_t placeholders = 1;
    while (placeholders < count) placeholders *= 2;
    auto stmt = conn.prepare(in_clause_sql(placeholders));
    for (std::size_t i = 0; i < placeholders; ++i) {
      stmt.bind(static_cast<int>(i + 1), ids[start + std::min(i, count - 1)]);
    }
    while (stmt.step()) {
      if (stmt.text(1) != "text") {
        throw RpcError::internal({"attachments.data holds a " + stmt.text(1) + " value"});
      }
      if (auto record = parse_record(stmt.text(0), Unparsable::Skip)) {
        attachments.push_back(read_record<Attachment>(std::move(*record)));
      }
    }
  }
  return attachments;
}

std::int64_t add_pending_row(db::Conn& conn, const std::string& created_at) {
  conn.prepare(kInsert).bind(1, std::string_view()).bind(2, created_at).run();
  return conn.last_insert_rowid();
}

void save(db::Conn& conn, std::uint64_t id, const Attachment& record) {
  const auto row = lookup_id(id);
  if (!row) return;
  conn.prepare(kUpdateData).bind(1, to_stored_text(record_json(record))).bind(2, *row).run();
}

int remove(db::Conn& conn, std::uint64_t id) {
  const auto row = lookup_id(id);
  if (!row) return 0;
  conn.prepare(kDelete).bind(1, *row).run();
  return conn.changes();
}

PendingUsage pending_usage(db::Conn& conn, std::optional<std::uint64_t> uploader) {
  auto stmt = conn.prepare(kPendingUsage);
  if (uploader) stmt.bind(1, storable_id(*uploader, "uploaded_by"));
  if (!stmt.step()) return {};
  return PendingUsage{stmt.int64(0), stmt.int64(1)};
}

std::vector<std::int64_t> pending_before(db::Conn& conn, const std::string& cutoff) {
  std::vector<std::int64_t> ids;
  auto stmt = conn.prepare(kSelectPending);
  stmt.bind(1, cutoff);
  while (stmt.step()) {
    if (stmt.is_integer(0)) ids.push_back(stmt.int64(0));
  }
  return ids;
}

std::optional<Attachment> find_pending(db::Conn& conn, std::int64_t id) {
  auto stmt = conn.prepare(kStillPending);
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  return read_record<Attachment>(*parse_record(stmt.text(0), Unparsable::AsNull));
}

int remove_pending(db::Conn& conn, std::int64_t id) {
  conn.prepare(kDeletePending).bind(1, id).run();
  return conn.changes();
}

}  // namespace orvo::store::attachments
