/*
 * Stores groups as JSON records with some fields copied into columns, and memberships as rows that
 * tie a group to a user or to another group. create and save keep the workspace_id column in step
 * with the record. The graph reads go one level per call: member_refs and nested_groups look down,
 * groups_with_user and groups_with_group look up, and none of them recurses or checks for cycles.
 */
#include "tables/groups.hpp"

#include <fmt/format.h>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "db/db.hpp"
#include "tables/stored_records.hpp"

namespace orvo::store::groups {

namespace {

using nlohmann::json;

constexpr std::string_view kSelect = "SELECT data FROM groups WHERE id = ?1";
constexpr std::string_view kExists = "SELECT 1 FROM groups WHERE id = ?1";
constexpr std::string_view kList = "SELECT data FROM groups ORDER BY created_at, id";
constexpr std::string_view kInsert =
    "INSERT INTO groups (workspace_id, name, data, created_at) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kUpdateData = "UPDATE groups SET data = ?1 WHERE id = ?2";
constexpr std::string_view kUpdate = "UPDATE groups SET data = ?1, workspace_id = ?2 WHERE id = ?3";
constexpr std::string_view kDelete = "DELETE FROM groups WHERE id = ?1";
// Covers both directions: the members of the group and its own place in other groups. The type
// test matters because users and groups have separate ids: removing group 5 must not take user 5
// out of other groups.
constexpr std::string_view kDeleteMemberships =
    "DELETE FROM group_members WHERE group_id = ?1 OR (member_id = ?1 AND member_type = 'group')";
// OR IGNORE keeps the earlier row, with its added_at, when the same membership is added again.
constexpr std::string_view kAddMember =
    "INSERT OR IGNORE INTO group_members (group_id, member_id, member_type, data) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kRemoveMember =
    "DELETE FROM group_members WHERE group_id = ?1 AND member_id = ?2";
constexpr std::string_view kListMembers =
    "SELECT gm.data, gm.member_type, gm.member_id FROM group_members gm WHERE gm.group_id = ?1";
constexpr std::string_view kNestedGroups =
    "SELECT member_id FROM group_members WHERE group_id = ?1 AND member_type = 'group'";
constexpr std::string_view kMembersOf =
    "SELECT member_id, member_type FROM group_members WHERE group_id = ?1";
constexpr std::string_view kGroupsOfUser =
    "SELECT group_id FROM group_members WHERE member_id = ?1 AND member_type = 'user'";
constexpr std::string_view kGroupsOfGroup =
    "SELECT group_id FROM group_members WHERE member_id = ?1 AND member_type = 'group'";

// The `workspace_id` column of a record: its first listed workspace, 0 without one.
std::int64_t workspace_column(const json& record) {
  // Looks at the first element only: {"workspace_ids":[7,9]} gives 7, while [], ["x"], a value
  // that is no array and a missing key all give 0.
  const auto ids = record.find("workspace_ids");
  if (ids == record.end()) return 0;
  if (ids->is_array() && !ids->empty() && is_id_value((*ids)[0])) {
    return static_cast<std::int64_t>((*ids)[0].get<std::uint64_t>());
  }
  return 0;
}

// Shared by the one-level graph reads. The statement must take a single key as ?1 and select the
// wanted id as its first column.
std::vector<std::int64_t> ids_of(db::Conn& conn, std::string_view sql, std::int64_t key) {
  std::vector<std::int64_t> ids;
  auto stmt = conn.prepare(sql);
  stmt.bind(1, key);
  while (stmt.step()) ids.push_back(stmt.int64(0));
  return ids;
}

}  // namespace

std::optional<Group> find(db::Conn& conn, std::uint64_t id) {
  auto group = load_record(conn, kSelect, id);
  if (!group) return std::nullopt;
  return read_record<Group>(std::move(*group));
}

Group get(db::Conn& conn, std::uint64_t id) {
  auto group = find(conn, id);
  if (!group) throw RpcError::internal({fmt::format("group {} not found", id)});
  return std::move(*group);
}

bool exists(db::Conn& conn, std::uint64_t id) {
  return row_exists(conn, kExists, id);
}

std::vector<Group> list(db::Conn& conn) {
  std::vector<Group> groups;
  for (auto& group : list_records(conn, kList, Unparsable::Skip)) {
    groups.push_back(read_record<Group>(std::move(group)));
  }
  return groups;
}

Group create(db::Conn& conn, Group record) {
  auto insert = conn.prepare(kInsert);
  // The workspace list is no named member of Group, so it is found in rest; the whole record need
  // not be built before the id is known.
  insert.bind(1, workspace_column(record.rest))
      .bind(2, record.name.value_or(std::string()))
      .bind(3, std::string_view());
  insert.bind(4, record.created_at);
  insert.run();
  // The id exists only after the insert, and it must be read before another insert on this
  // connection changes it. The row therefore starts with empty data, and the update below stores
  // the record with its id inside.
  record.id = conn.last_insert_rowid();
  conn.prepare(kUpdateData).bind(1, to_stored_text(record_json(record))).bind(2, *record.id).run();
  return record;
}

void save(db::Conn& conn, std::uint64_t id, const Group& record) {
  const auto row = lookup_id(id);
  if (!row) return;
  // Built once so that the data column and the workspace_id column come from the same JSON.
  const json stored = record_json(record);
  conn.prepare(kUpdate)
      .bind(1, to_stored_text(stored))
      .bind(2, workspace_column(stored))
      .bind(3, *row)
      .run();
}

bool remove(db::Conn& conn, std::uint64_t id) {
  // The result is taken from the group's own row. The memberships are deleted even when that row
  // was already gone, which clears rows left behind, and their outcome does not affect the answer.
  const bool deleted = delete_row(conn, kDelete, id);
  delete_row(conn, kDeleteMemberships, id);
  return deleted;
}

void add_member(db::Conn& conn, const GroupMember& record) {
  conn.prepare(kAddMember)
      .bind(1, record.group_id.value())
      .bind(2, record.member_id.value())
      .bind(3, record.member_type.value())
      .bind(4, to_stored_text(record_json(record)))
      .run();
}

int remove_member(db::Conn& conn, std::int64_t group, std::int64_t member) {
  conn.prepare(kRemoveMember).bind(1, group).bind(2, member).run();
  // Counts the rows of the latest statement, so nothing else may run on the connection between the
  // delete and this call.
  return conn.changes();
}

std::vector<Membership> memberships(db::Conn& conn, std::int64_t group) {
  std::vector<Membership> rows;
  auto stmt = conn.prepare(kListMembers);
  stmt.bind(1, group);
  while (stmt.step()) {
    // The type and id come from the columns, so a member is still identified when its record is
    // unparsable and reads as an empty object.
    rows.push_back(
        {read_record<GroupMember>(*parse_record(stmt.text(0), Unparsable::AsEmptyObject)),
         stmt.text(1), stmt.int64(2)});
  }
  return rows;
}

std::vector<MemberRef> member_refs(db::Conn& conn, std::int64_t group) {
  std::vector<MemberRef> members;
  auto stmt = conn.prepare(kMembersOf);
  stmt.bind(1, group);
  while (stmt.step()) {
    const std::string type = stmt.text(1);
    if (type == "user" || type == "group") members.push_back({stmt.int64(0), type == "group"});
  }
  return members;
}

std::vector<std::int64_t> nested_groups(db::Conn& conn, std::int64_t group) {
  return ids_of(conn, kNestedGroups, group);
}

std::vector<std::int64_t> groups_with_user(db::Conn& conn, std::int64_t user) {
  return ids_of(conn, kGroupsOfUser, user);
}

std::vector<std::int64_t> groups_with_group(db::Conn& conn, std::int64_t group) {
  return ids_of(conn, kGroupsOfGroup, group);
}

}  // namespace orvo::store::groups
