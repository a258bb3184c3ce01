#pragma once
// Statements shared by the message handlers and the benchmarks that time them bare.

#include <string>
#include <string_view>

namespace orvo::handlers {

// message.list's statement starts with this; filters and kListNewestFirst follow.
inline constexpr std::string_view kListTopLevel =
    "SELECT data FROM messages WHERE channel_id = ?1 AND thread_id IS NULL";

// Time order with the id breaking ties: messages sent in the same second keep one order from
// page to page, and a page's last message is a cursor that neither skips nor repeats a row. The
// channel index ends in the row id, so it gives this order without sorting.
inline constexpr std::string_view kListNewestFirst = " ORDER BY created_at DESC, id DESC";

// A thread's replies are those in its root's channel: a reply stored from another channel
// (before sending checked this) belongs to no thread. The unary "+" keeps the replies' look-up
// on the thread index; on the channel index each root would walk its whole channel.
inline constexpr std::string_view kThreadRoots =
    "SELECT m.data, (SELECT COUNT(*) FROM messages r WHERE r.thread_id = m.id AND "
    "+r.channel_id = m.channel_id AND json_extract(r.data, '$.deleted_at') IS NULL) AS "
    "reply_count FROM messages m WHERE m.channel_id = ?1 AND m.thread_id IS NULL AND "
    "json_extract(m.data, '$.deleted_at') IS NULL AND EXISTS (SELECT 1 FROM messages r WHERE "
    "r.thread_id = m.id AND +r.channel_id = m.channel_id AND json_extract(r.data, '$.deleted_at') "
    "IS NULL) ORDER BY m.created_at DESC, m.id DESC";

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
