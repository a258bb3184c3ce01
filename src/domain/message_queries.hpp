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

}  // namespace orvo::handlers
