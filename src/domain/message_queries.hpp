#pragma once
// Statements shared by the message handlers and the benchmarks that time them bare.

#include <string>
#include <string_view>

namespace orvo::handlers {

// Unread top-level messages per channel of the user in the workspace, added up from the
// `unread_blocks` counters above the cursor's position: the `live_roots` keys of the level 0
// block holding the cursor that lie above it, then the counters of the level 0 blocks up to the
// next level 1 block, then those of the level 1 blocks from there on. Each part reads a bounded
// run of index entries, so the cost does not grow with the unread messages.
// The plan starts from the user's memberships in channel order (the `+` keeps it off the
// workspace's channel index, which would visit every channel of the workspace), and reads each
// cursor's position from its index entry. Each channel's parts are subqueries of their own:
// through a join and a grouping the same count took a quarter longer.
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

}  // namespace orvo::handlers
