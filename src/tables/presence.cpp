/*
 * Reads and rewrites presence inside the users' stored records. A record goes from `get` to the
 * caller and back through `save`, which replaces the whole stored text; the user's other members
 * survive only because they travel along in `rest`. Both listings share one row reader.
 */
#include "tables/presence.hpp"

#include "call/params.hpp"
#include "db/db.hpp"
#include "tables/stored_records.hpp"
#include "tables/users.hpp"

namespace orvo::store::presence {

namespace {

constexpr std::string_view kUpdateUser = "UPDATE users SET data = ?1 WHERE id = ?2";
constexpr std::string_view kListAll = "SELECT data FROM users";
constexpr std::string_view kListWorkspace =
    "SELECT u.data FROM users u JOIN workspace_members wm ON wm.user_id = u.id "
    "WHERE wm.workspace_id = ?1";

std::vector<Presence> read_all(db::Stmt& stmt) {
  std::vector<Presence> records;
  while (stmt.step()) {
    // An unparsable row still yields an entry, with no `id` and a null `rest`, so the result has
    // one entry per row.
    records.push_back(read_record<Presence>(*parse_record(stmt.text(0), Unparsable::AsNull)));
  }
  return records;
}

}  // namespace

Presence get(db::Conn& conn, std::uint64_t user_id) {
  return read_record<Presence>(users::get(conn, user_id));
}

void save(db::Conn& conn, std::uint64_t user_id, const Presence& record) {
  const auto row = lookup_id(user_id);
  if (!row) return;
  conn.prepare(kUpdateUser).bind(1, to_stored_text(record_json(record))).bind(2, *row).run();
}

std::vector<Presence> list(db::Conn& conn) {
  auto stmt = conn.prepare(kListAll);
  return read_all(stmt);
}

std::vector<Presence> list_workspace(db::Conn& conn, std::uint64_t workspace_id) {
  const auto row = lookup_id(workspace_id);
  if (!row) return {};
  auto stmt = conn.prepare(kListWorkspace);
  stmt.bind(1, *row);
  return read_all(stmt);
}

}  // namespace orvo::store::presence
