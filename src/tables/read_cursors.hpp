#pragma once
// Read cursors: the last message a user has read in a channel, and the unread counts above
// them. Every operation runs on the locked connection and throws database failures; an id
// beyond SQLite's range names no row.
//
// Records that do not parse: a cursor read by its channel and user is Internal. Counting reads
// no record.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "tables/record.hpp"

namespace orvo::db {
class Conn;
}

namespace orvo::store {

struct ReadCursor {
  std::optional<std::int64_t> channel_id;
  std::optional<std::int64_t> user_id;
  Nullable<std::string> last_read_at;
  Nullable<std::int64_t> last_read_msg;
  nlohmann::json rest = nlohmann::json::object();

  static constexpr auto members() {
    using R = ReadCursor;
    return std::make_tuple(member("channel_id", &R::channel_id), member("user_id", &R::user_id),
                           member("last_read_at", &R::last_read_at),
                           member("last_read_msg", &R::last_read_msg));
  }
};

struct UnreadCount {
  std::int64_t channel_id;
  std::int64_t unread;
};

}  // namespace orvo::store

namespace orvo::store::read_cursors {

// Unread top-level messages per channel of the user in the workspace, added up from the
// `unread_blocks` counters above the cursor's position: the `live_roots` keys of the level 0
// block holding the cursor that lie above it, then the counters of the level 0 blocks up to the
// next level 1 block, then those of the level 1 blocks from there on. Each part reads a bounded
// run of index entries, so the cost does not grow with the unread messages.
// The plan starts from the user's memberships in channel order (the `+` keeps it off the
// workspace's channel index, which would visit every channel of the workspace), and reads each
// cursor's position from its index entry. Each channel's parts are subqueries of their own:
// through a join and a grouping the same count took a quarter longer.
// ?1 is the user, ?2 the workspace. Public for the benchmark and the plan check that run it bare.
inline constexpr std::string_view kUnreadCounts =
    "SELECT p.channel_id, (SELECT COUNT(*) FROM live_roots lr WHERE lr.channel_id = p.channel_id "
    "AND lr.message_id > p.position AND lr.message_id <= COALESCE((SELECT MIN(b.first_id) - 1 "
    "FROM unread_blocks b WHERE b.channel_id = p.channel_id AND b.level = 0 AND b.first_id > "
    "p.position), 9223372036854775807)) + (SELECT COALESCE(SUM(b.live), 0) FROM unread_blocks b "
    "WHERE b.channel_id = p.channel_id AND b.level = 0 AND b.first_id > p.position AND "
    "b.first_id <= COALESCE((SELECT MIN(n.first_id) - 1 FROM unread_blocks n WHERE n.channel_id "
    "= p.channel_id AND n.level = 1 AND n.first_id > p.position), 9223372036854775807)) + "
    "(SELECT COALESCE(SUM(b.live), 0) FROM unread_blocks b WHERE b.channel_id = p.channel_id AND "
    "b.level = 1 AND b.first_id > p.position) AS unread FROM (SELECT cm.channel_id AS "
    "channel_id, COALESCE(rc.last_read_msg, 0) AS position FROM channel_members cm JOIN channels "
    "c ON c.id = cm.channel_id LEFT JOIN read_cursors rc INDEXED BY idx_read_cursors_position ON "
    "rc.channel_id = cm.channel_id AND rc.user_id = cm.user_id WHERE cm.user_id = ?1 AND "
    "+c.workspace_id = ?2 AND json_extract(c.data, '$.archived_at') IS NULL) p";

// Stores `cursor` as the user's cursor in the channel, over any earlier one.
void save(db::Conn& conn, std::int64_t channel_id, std::int64_t user_id, const ReadCursor& cursor);

// The user's cursor in the channel; nothing without a row, and nothing once the channel has no
// row (a cursor outlives its channel in the file).
std::optional<ReadCursor> find(db::Conn& conn, std::uint64_t channel_id, std::uint64_t user_id);

// The unread counts of the user's non-archived member channels in the workspace (kUnreadCounts),
// in the statement's row order; none for ids beyond SQLite's range.
std::vector<UnreadCount> unread_counts(db::Conn& conn, std::uint64_t workspace_id,
                                       std::uint64_t user_id);

}  // namespace orvo::store::read_cursors
