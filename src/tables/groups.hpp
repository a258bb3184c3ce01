#pragma once
// Groups and their memberships (`groups`, `group_members`). Every operation runs on the locked
// connection and throws database failures; an id beyond SQLite's range names no row. The
// membership operations take row ids (`lookup_id`), which their callers already hold, and see
// `group_members` alone: a group without a row has the members that rows left behind name, and
// whether a group exists is the caller's check.
//
// Records that do not parse: a group read by id is Internal; the list leaves such a group out
// (Unparsable::Skip); a membership's record reads as {} (Unparsable::AsEmptyObject). The graph
// reads use the columns only.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "tables/record.hpp"

namespace orvo::db {
class Conn;
}

namespace orvo::store {

// A group's record. Its workspace list (`workspace_ids`, and `workspace_id` in older rows) is a
// list, which records do not name: it stays in `rest`.
struct Group {
  std::optional<std::int64_t> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  Nullable<std::int64_t> created_by;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  nlohmann::json rest = nlohmann::json::object();

  static constexpr auto members() {
    using R = Group;
    return std::make_tuple(
        member("id", &R::id), member("name", &R::name), member("description", &R::description),
        member("created_by", &R::created_by), member("created_at", &R::created_at),
        member("updated_at", &R::updated_at));
  }
};

// A membership's record. `member_name` is never stored: listings add it.
struct GroupMember {
  std::optional<std::int64_t> group_id;
  std::optional<std::int64_t> member_id;
  std::optional<std::string> member_type;
  std::optional<std::string> added_at;
  std::optional<std::string> member_name;
  nlohmann::json rest = nlohmann::json::object();

  static constexpr auto members() {
    using R = GroupMember;
    return std::make_tuple(member("group_id", &R::group_id), member("member_id", &R::member_id),
                           member("member_type", &R::member_type), member("added_at", &R::added_at),
                           member("member_name", &R::member_name));
  }
};

// A membership row: its record, and the columns that say whom it names.
struct Membership {
  GroupMember record;
  std::string member_type;
  std::int64_t member_id = 0;
};

// A member as the graph walks see it.
struct MemberRef {
  std::int64_t id = 0;
  bool is_group = false;
};

}  // namespace orvo::store

namespace orvo::store::groups {

// The stored group, or nothing without a row.
std::optional<Group> find(db::Conn& conn, std::uint64_t id);

// The stored group. Groups have no not-found answer: a missing one is Internal "group {id} not
// found", a failure like any other.
Group get(db::Conn& conn, std::uint64_t id);

bool exists(db::Conn& conn, std::uint64_t id);

// Every group, oldest first (by `created_at`, then id).
std::vector<Group> list(db::Conn& conn);

// Inserts the row and stores `record` with the new row id as its `id`; returns it. The row's
// `name` and `created_at` columns are the record's, its `workspace_id` the record's first
// workspace (0 without one); no half-made group is seen outside the caller's unit.
Group create(db::Conn& conn, Group record);

// Stores `record` as group `id`, its `workspace_id` column following the record's first
// workspace (0 without one); the `name` column keeps what `create` wrote. A missing row is left
// missing.
void save(db::Conn& conn, std::uint64_t id, const Group& record);

// Deletes the group and every membership in it or of it; whether there was a group. Its rights
// stay.
bool remove(db::Conn& conn, std::uint64_t id);

// Adds the membership `record` names (its `group_id`, `member_id` and `member_type`, which it
// must hold); an existing membership of that member is kept as it was.
void add_member(db::Conn& conn, const GroupMember& record);

// Removes the member, whatever its type; how many rows went (0 or 1).
int remove_member(db::Conn& conn, std::int64_t group, std::int64_t member);

// The direct members of a group, by member id (the order of the table's key).
std::vector<Membership> memberships(db::Conn& conn, std::int64_t group);

// The direct members of a group that are users or groups (rows of another type are left out),
// by member id.
std::vector<MemberRef> member_refs(db::Conn& conn, std::int64_t group);

// The groups nested directly in `group`, by id.
std::vector<std::int64_t> nested_groups(db::Conn& conn, std::int64_t group);

// The groups that directly contain the user, or the group, in the order their memberships were
// written.
std::vector<std::int64_t> groups_with_user(db::Conn& conn, std::int64_t user);
std::vector<std::int64_t> groups_with_group(db::Conn& conn, std::int64_t group);

}  // namespace orvo::store::groups
