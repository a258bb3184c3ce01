/*
 * Looks up one attachment's text by id, giving the same empty answer for an unusable id and a
 * missing row, and returns the text unparsed.
 */
#include "store/attachments.hpp"

#include "call/params.hpp"
#include "db/db.hpp"

namespace orvo::store::attachments {

namespace {

constexpr std::string_view kSelect = "SELECT data FROM attachments WHERE id = ?1";

}  // namespace

std::optional<std::string> find_text(db::Conn& conn, std::uint64_t id) {
  const auto row = lookup_id(id);
  if (!row) return std::nullopt;
  auto stmt = conn.prepare(kSelect);
  stmt.bind(1, *row);
  if (!stmt.step()) return std::nullopt;
  return stmt.text(0);
}

}  // namespace orvo::store::attachments
