/*
 * Answers two questions about attachment rows, each with one prepared statement: the raw record
 * text for an id, and the count and total bytes of an uploader's unclaimed files.
 */
#include "store/attachments.hpp"

#include "call/params.hpp"
#include "db/db.hpp"

namespace orvo::store::attachments {

namespace {

constexpr std::string_view kSelect = "SELECT data FROM attachments WHERE id = ?1";
// The uploader's expression is the one idx_attachments_pending_uploader holds.
constexpr std::string_view kPendingUsage =
    "SELECT COUNT(*), COALESCE(SUM(CASE WHEN json_valid(data) THEN "
    "json_extract(data, '$.size_bytes') END), 0) FROM attachments WHERE message_id IS NULL AND "
    "(CASE WHEN json_valid(data) THEN json_extract(data, '$.uploaded_by') END) IS ?1";

}  // namespace

std::optional<std::string> find_text(db::Conn& conn, std::uint64_t id) {
  const auto row = lookup_id(id);
  if (!row) return std::nullopt;
  auto stmt = conn.prepare(kSelect);
  stmt.bind(1, *row);
  if (!stmt.step()) return std::nullopt;
  return stmt.text(0);
}

PendingUsage pending_usage(db::Conn& conn, std::optional<std::uint64_t> uploader) {
  auto stmt = conn.prepare(kPendingUsage);
  // Without an uploader ?1 stays unbound, which SQLite treats as NULL. The query compares with IS,
  // so NULL matches records that name no uploader, where = would match none.
  if (uploader) stmt.bind(1, storable_id(*uploader, "uploaded_by"));
  if (!stmt.step()) return {};
  return PendingUsage{stmt.int64(0), stmt.int64(1)};
}

}  // namespace orvo::store::attachments
