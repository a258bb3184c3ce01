#pragma once
// Walks over the group membership graph (`group_members`) that group changes rely on. The graph
// is read as stored: it may hold cycles and chains of any depth (rows written by an operator or
// left by an older version), and every walk here ends on any graph without recursing on the
// call stack. All run on the locked connection; database errors are thrown.

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace orvo::db {
class Conn;
}

namespace orvo {

// Whether `target` lies below `current` through nested groups, looking at most ten levels down
// (`depth` is the level of `current`, 0 at the start). `visited` collects the groups whose
// members were read; a group already in it is not read again. `current` itself is not compared
// with `target`.
bool has_cycle(db::Conn& conn, std::int64_t target, std::int64_t current,
               std::unordered_set<std::int64_t>& visited, unsigned depth);

// Whether `group`, or any group that contains it at any height, holds the admin right.
bool confers_admin(db::Conn& conn, std::int64_t group);

// Appends to `users` the user members of `group` and of the groups nested in it at any depth,
// each once (`seen`), in depth-first order of first appearance. `visited` collects the groups
// whose members were read; a group already in it is skipped, so cycles end.
void resolve_users(db::Conn& conn, std::int64_t group, std::unordered_set<std::int64_t>& visited,
                   std::vector<std::int64_t>& users, std::unordered_set<std::int64_t>& seen);

}  // namespace orvo
