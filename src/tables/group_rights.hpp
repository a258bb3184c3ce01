#pragma once
// Rights granted to groups (`group_rights`). Every operation runs on the locked connection and
// throws database failures (an unknown right name among them: the table admits only the known
// ones). Groups are named by row id (`lookup_id`); a group without rights has none, whether or
// not it exists.
//
// Records that do not parse: a group's rights leave such a row out (Unparsable::Skip), and so
// do the rights granted when the row's workspace list is no list of ids.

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

// A right as it takes effect: its name and the workspaces it covers (empty: every one).
struct GrantedRight {
  std::string right;
  std::vector<std::uint64_t> workspace_ids;
};

// A right row's record. Its workspace list stays in `rest`, which records do not name.
struct GroupRight {
  std::optional<std::int64_t> group_id;
  std::optional<std::string> right;
  nlohmann::json rest = nlohmann::json::object();

  static constexpr auto members() {
    using R = GroupRight;
    return std::make_tuple(member("group_id", &R::group_id), member("right", &R::right));
  }
};

}  // namespace orvo::store

namespace orvo::store::group_rights {

// Deletes every right of the group.
void clear(db::Conn& conn, std::int64_t group);

// Grants the right to the group, replacing the group's row for the same right; returns the
// stored record.
GroupRight grant(db::Conn& conn, std::int64_t group, const GrantedRight& right);

// The records of the group's rights, in no particular order.
std::vector<GroupRight> records(db::Conn& conn, std::int64_t group);

// The group's rights as they take effect, in no particular order.
std::vector<GrantedRight> granted(db::Conn& conn, std::int64_t group);

// Whether the group, or any group that contains it at any height, holds the admin right.
bool admin_at_or_above(db::Conn& conn, std::int64_t group);

}  // namespace orvo::store::group_rights
