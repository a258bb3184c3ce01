#pragma once
// Presence: the online bit, status text, last sighting and viewed ticket kept in each user's
// record. Every operation runs on the locked connection and throws database failures; an id
// beyond SQLite's range names no row.
//
// Records that do not parse: a user read by id is Internal; in the lists such a row reads as
// null (Unparsable::AsNull), a record that names nothing.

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

struct Presence {
  std::optional<std::int64_t> id;
  std::optional<std::string> name;
  std::optional<std::string> status;
  std::optional<std::string> status_text;
  std::optional<std::string> last_seen;
  Nullable<std::int64_t> viewing_channel_id;
  nlohmann::json rest = nlohmann::json::object();

  static constexpr auto members() {
    using R = Presence;
    return std::make_tuple(member("id", &R::id), member("name", &R::name),
                           member("status", &R::status), member("status_text", &R::status_text),
                           member("last_seen", &R::last_seen),
                           member("viewing_channel_id", &R::viewing_channel_id));
  }
};

}  // namespace orvo::store

namespace orvo::store::presence {

// The user's stored record; NotFound "User {id} not found" without a row.
Presence get(db::Conn& conn, std::uint64_t user_id);

// Stores `record` as the user's record. A missing row is left missing.
void save(db::Conn& conn, std::uint64_t user_id, const Presence& record);

// Every user, in row order.
std::vector<Presence> list(db::Conn& conn);

// The workspace's members, in the order of the join's plan; none without the workspace's id in
// SQLite's range.
std::vector<Presence> list_workspace(db::Conn& conn, std::uint64_t workspace_id);

}  // namespace orvo::store::presence
