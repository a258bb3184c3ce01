/*
 * Answers three questions about nested groups in the database: whether a group is reachable from
 * another, whether a group or one above it has the admin right, and which users a group contains.
 * The first and last walk downwards with walk_depth_first, one query per expanded group, and keep
 * visited sets owned by the caller so that repeated groups are not expanded again. The admin
 * question goes upwards within a single SQL statement.
 */
#include "permissions/group_graph.hpp"

#include <string>
#include <string_view>

#include "db/db.hpp"
#include "permissions/depth_first.hpp"

namespace orvo {

namespace {

constexpr unsigned kMaxCycleDepth = 10;

constexpr std::string_view kNestedGroups =
    "SELECT member_id FROM group_members WHERE group_id = ?1 AND member_type = 'group'";
constexpr std::string_view kMembersOf =
    "SELECT member_id, member_type FROM group_members WHERE group_id = ?1";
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

// Reads the whole list before returning, so no statement stays open while the walk goes deeper.
std::vector<std::int64_t> nested_groups(db::Conn& conn, std::int64_t group) {
  std::vector<std::int64_t> ids;
  auto stmt = conn.prepare(kNestedGroups);
  stmt.bind(1, group);
  while (stmt.step()) ids.push_back(stmt.int64(0));
  return ids;
}

struct Member {
  std::int64_t id;
  bool is_group;
};

std::vector<Member> members_of(db::Conn& conn, std::int64_t group) {
  std::vector<Member> members;
  auto stmt = conn.prepare(kMembersOf);
  stmt.bind(1, group);
  while (stmt.step()) {
    const std::string type = stmt.text(1);
    // Rows of another type are skipped, not treated as users.
    if (type == "user" || type == "group") members.push_back({stmt.int64(0), type == "group"});
  }
  return members;
}

}  // namespace

bool has_cycle(db::Conn& conn, std::int64_t target, std::int64_t current,
               std::unordered_set<std::int64_t>& visited, unsigned depth) {
  // `current` is marked but not compared with `target`, so asking about a group itself is true
  // only if a path leads back to it.
  if (depth >= kMaxCycleDepth || !visited.insert(current).second) return false;
  return walk_depth_first(nested_groups(conn, current), depth + 1,
                          [&](std::int64_t group, unsigned level) -> WalkStep<std::int64_t> {
                            // Must come before the visited test: with 1 containing 2 and 2
                            // containing 1, the target 1 is already marked when the walk returns
                            // to it. Groups at level 10 are still compared, but not expanded.
                            if (group == target) return {{}, true};
                            if (level >= kMaxCycleDepth || !visited.insert(group).second) return {};
                            return {nested_groups(conn, group)};
                          });
}

bool confers_admin(db::Conn& conn, std::int64_t group) {
  // The query starts from the group itself, so its own right counts too; a returned row means yes.
  return conn.query_int64_bound(kAdminAbove, group).has_value();
}

// Groups and users have separate sets because their ids may coincide. Users are appended in the
// order first met, and sets shared between calls keep out repeats.
void resolve_users(db::Conn& conn, std::int64_t group, std::unordered_set<std::int64_t>& visited,
                   std::vector<std::int64_t>& users, std::unordered_set<std::int64_t>& seen) {
  walk_depth_first(std::vector<Member>{{group, true}}, 0,
                   [&](const Member& member, unsigned) -> WalkStep<Member> {
                     if (!member.is_group) {
                       if (seen.insert(member.id).second) users.push_back(member.id);
                       return {};
                     }
                     if (!visited.insert(member.id).second) return {};
                     return {members_of(conn, member.id)};
                   });
}

}  // namespace orvo
