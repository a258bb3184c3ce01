#pragma once
// Messages, their threads and pins, and their search entries. Every operation runs on the locked
// connection and throws database failures unless it says otherwise; an id beyond SQLite's range
// names no row. Search itself lives in tables/message_search.hpp.
//
// Records that do not parse: a message read by id is Internal. Listings hand out the stored
// text (each reader says what an unparsable one means for its answer), except thread roots,
// where a root that does not parse, or is no object, reads as an empty record
// (Unparsable::AsEmptyObject).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "tables/record.hpp"

namespace orvo::db {
class Conn;
}

namespace orvo::store {

// A message's stored record. `pinned` is a boolean, which no named member holds: it stays in
// `rest`.
struct Message {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> channel_id;
  Nullable<std::int64_t> thread_id;
  std::optional<std::int64_t> user_id;
  std::optional<std::string> content;
  Nullable<std::string> edited_at;
  Nullable<std::string> deleted_at;
  Nullable<std::int64_t> pinned_by;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  nlohmann::json rest = nlohmann::json::object();

  static constexpr auto members() {
    using R = Message;
    return std::make_tuple(member("id", &R::id), member("channel_id", &R::channel_id),
                           member("thread_id", &R::thread_id), member("user_id", &R::user_id),
                           member("content", &R::content), member("edited_at", &R::edited_at),
                           member("deleted_at", &R::deleted_at), member("pinned_by", &R::pinned_by),
                           member("created_at", &R::created_at),
                           member("updated_at", &R::updated_at));
  }
};

// A live top-level message that has live replies, with how many.
struct ThreadRoot {
  Message root;
  std::int64_t reply_count = 0;
};

// Which page of a channel's top-level messages a listing reads.
struct TopLevelPage {
  std::optional<std::string> before;       // created before this time
  std::optional<std::int64_t> since_row;   // ids above this one
  std::optional<std::int64_t> before_row;  // below this message of the channel, in list order
  std::int64_t limit = 0;
};

}  // namespace orvo::store

namespace orvo::store::messages {

// The stored message (soft-deleted ones included), or nothing when it has no row or its
// channel has none: a deleted channel takes its messages with it.
std::optional<nlohmann::json> find(db::Conn& conn, std::uint64_t id);

// The same as a record.
std::optional<Message> find_message(db::Conn& conn, std::uint64_t id);

// The stored message whether or not its channel still has a row, or nothing without a row:
// for rules that must tell a message of a deleted channel from a missing one.
std::optional<nlohmann::json> find_row(db::Conn& conn, std::uint64_t id);

// Inserts the row (its channel, thread, author and `created_at` columns from the record, NULL
// where the record has none) and stores `record` with the new row id as its
// `id`; returns it. The row without its record is never seen outside the caller's unit.
Message create(db::Conn& conn, Message record);

// Stores `record` as row `id`; a missing row is left missing.
void save(db::Conn& conn, std::int64_t id, const Message& record);

// Sets the search entry of message `id` to `content` (in its row's channel), or removes it
// for nothing. Runs after the group's calls, in the same commit; a failure is dropped, so the
// index never fails the change it mirrors.
void index_after_calls(db::Conn& conn, std::int64_t id, std::optional<std::string> content);

// Whether `id` names a top-level message of the channel.
bool is_thread_root(db::Conn& conn, std::uint64_t id, std::int64_t channel_row);

// The channel of the message whose row is `row`, or nothing without it or its channel's row.
std::optional<std::int64_t> root_channel(db::Conn& conn, std::int64_t row);

// The channel the message's record names, when its `channel_id` is a JSON integer; nothing
// otherwise or without a row.
std::optional<std::int64_t> record_channel(db::Conn& conn, std::int64_t row);

// The stored records of the page of the channel's top-level messages (soft-deleted ones
// included), newest first.
std::vector<std::string> top_level(db::Conn& conn, std::int64_t channel_row,
                                   const TopLevelPage& page);

// The statement `top_level` runs for such a page: ?1 the channel, then one placeholder for each
// of the page's given bounds in their order, then the limit.
std::string top_level_statement(const TopLevelPage& page);

// The channel's live top-level messages with live replies in the channel, newest first.
std::vector<ThreadRoot> thread_roots(db::Conn& conn, std::int64_t channel_row);

// The statement `thread_roots` runs (?1 the channel), for reading its plan.
std::string_view thread_roots_statement();

// The stored records of up to `limit` replies of the thread in `channel`, oldest first; with
// `after_row`, those after that reply of the thread (none when it is not one).
std::vector<std::string> replies(db::Conn& conn, std::int64_t thread_row, std::int64_t channel,
                                 std::int64_t limit, std::optional<std::int64_t> after_row);

// How many live messages of the channel are pinned.
std::optional<std::int64_t> live_pin_count(db::Conn& conn, std::int64_t channel_row);

// The stored records of the channel's newest 100 live pinned messages, newest first.
std::vector<std::string> live_pinned(db::Conn& conn, std::int64_t channel_row);

}  // namespace orvo::store::messages
