/*
 * Stores each right of a group as a row that holds the workspace list twice: in the workspace_ids
 * column and inside the JSON record. granted reads the columns and records reads the JSON, so
 * grant writes both from one value. admin_at_or_above reads no JSON; it climbs group_members from
 * a group to the groups that contain it.
 */
#include "tables/group_rights.hpp"

#include "call/params.hpp"
#include "db/db.hpp"
#include "tables/stored_records.hpp"

namespace orvo::store::group_rights {

namespace {

using nlohmann::json;

constexpr std::string_view kDeleteRights = "DELETE FROM group_rights WHERE group_id = ?1";
constexpr std::string_view kInsertRight =
    "INSERT OR REPLACE INTO group_rights (group_id, right, workspace_ids, data) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kSelectRights = "SELECT data FROM group_rights WHERE group_id = ?1";
constexpr std::string_view kRightsOfGroup =
    "SELECT right, workspace_ids FROM group_rights WHERE group_id = ?1";
// The ancestors are expanded by SQLite in a queue of its own, in one statement: a deep chain
// costs one index step per level instead of two statements, and UNION keeps each group once, so
// cycles end.
constexpr std::string_view kAdminAbove = R"sql(
WITH RECURSIVE above(id) AS (
  SELECT ?1
  UNION
  SELECT gm.group_id FROM group_members gm JOIN above ON gm.member_id = above.id
  WHERE gm.member_type = 'group')
SELECT 1 FROM above JOIN group_rights r ON r.group_id = above.id AND r.right = 'admin' LIMIT 1
)sql";

// One bad element rejects the whole list instead of being dropped. An empty list covers every
// workspace, so reading ["x"] as [] would widen the right from nothing usable to everything;
// [4,"x"] gives nothing, and [] gives an empty list.
std::optional<std::vector<std::uint64_t>> parse_workspace_ids(const std::string& text) {
  const auto parsed = json::parse(text, nullptr, false);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<std::uint64_t> ids;
  for (const auto& element : parsed) {
    if (!is_id_value(element)) return std::nullopt;
    ids.push_back(element.get<std::uint64_t>());
  }
  return ids;
}

}  // namespace

void clear(db::Conn& conn, std::int64_t group) {
  conn.prepare(kDeleteRights).bind(1, group).run();
}

GroupRight grant(db::Conn& conn, std::int64_t group, const GrantedRight& right) {
  GroupRight record;
  record.group_id = group;
  record.right = right.right;
  const json workspaces = right.workspace_ids;
  // The list goes into rest because GroupRight has no member for it; record_json then carries it
  // into the data column.
  record.rest["workspace_ids"] = workspaces;
  conn.prepare(kInsertRight)
      .bind(1, group)
      .bind(2, right.right)
      .bind(3, workspaces.dump())
      .bind(4, to_stored_text(record_json(record)))
      .run();
  return record;
}

std::vector<GroupRight> records(db::Conn& conn, std::int64_t group) {
  std::vector<GroupRight> rights;
  auto stmt = conn.prepare(kSelectRights);
  stmt.bind(1, group);
  while (stmt.step()) {
    if (auto right = parse_record(stmt.text(0), Unparsable::Skip)) {
      rights.push_back(read_record<GroupRight>(std::move(*right)));
    }
  }
  return rights;
}

std::vector<GrantedRight> granted(db::Conn& conn, std::int64_t group) {
  std::vector<GrantedRight> rights;
  auto stmt = conn.prepare(kRightsOfGroup);
  stmt.bind(1, group);
  while (stmt.step()) {
    if (auto ids = parse_workspace_ids(stmt.text(1))) {
      rights.push_back({stmt.text(0), std::move(*ids)});
    }
  }
  return rights;
}

bool admin_at_or_above(db::Conn& conn, std::int64_t group) {
  // The walk starts with the group itself, so its own admin right counts. The statement yields a
  // single 1 or no row, and the presence of a value is the answer.
  return conn.query_int64_bound(kAdminAbove, group).has_value();
}

}  // namespace orvo::store::group_rights
