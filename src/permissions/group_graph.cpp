/*
 * Searches nested groups by feeding stored membership rows to walk_depth_first. has_cycle stops at
 * its first hit and is bounded in depth, while resolve_users has no depth limit and ends on cycles
 * only through its visited set. The sets belong to the caller, so groups left in them by one call
 * are skipped by the next.
 */
#include "permissions/group_graph.hpp"

#include "permissions/depth_first.hpp"
#include "tables/group_rights.hpp"
#include "tables/groups.hpp"

namespace orvo {

namespace {

constexpr unsigned kMaxCycleDepth = 10;

}  // namespace

bool has_cycle(db::Conn& conn, std::int64_t target, std::int64_t current,
               std::unordered_set<std::int64_t>& visited, unsigned depth) {
  if (depth >= kMaxCycleDepth || !visited.insert(current).second) return false;
  return walk_depth_first(store::groups::nested_groups(conn, current), depth + 1,
                          [&](std::int64_t group, unsigned level) -> WalkStep<std::int64_t> {
                            // Compared before the depth check: with a start at depth 0, a target
                            // at level 10 is still found, though members of level 10 groups are
                            // not read.
                            if (group == target) return {{}, true};
                            if (level >= kMaxCycleDepth || !visited.insert(group).second) return {};
                            return {store::groups::nested_groups(conn, group)};
                          });
}

bool confers_admin(db::Conn& conn, std::int64_t group) {
  return store::group_rights::admin_at_or_above(conn, group);
}

void resolve_users(db::Conn& conn, std::int64_t group, std::unordered_set<std::int64_t>& visited,
                   std::vector<std::int64_t>& users, std::unordered_set<std::int64_t>& seen) {
  walk_depth_first(std::vector<store::MemberRef>{{group, true}}, 0,
                   [&](const store::MemberRef& member, unsigned) -> WalkStep<store::MemberRef> {
                     if (!member.is_group) {
                       // Users have a set apart from the groups' one, so a user and a group with
                       // the same number do not hide each other.
                       if (seen.insert(member.id).second) users.push_back(member.id);
                       return {};
                     }
                     if (!visited.insert(member.id).second) return {};
                     return {store::groups::member_refs(conn, member.id)};
                   });
}

}  // namespace orvo
