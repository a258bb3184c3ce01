/*
 * Reads one message by id through load_record, using two statements that differ only in whether
 * the message's channel must still have a row.
 */
#include "store/messages.hpp"

#include <nlohmann/json.hpp>

#include "store/stored_records.hpp"

namespace orvo::store::messages {

namespace {

using nlohmann::json;

// The subquery takes the channel from the message row itself, so the id is the only parameter.
constexpr std::string_view kSelectInLiveChannel =
    "SELECT data FROM messages m WHERE m.id = ?1 "
    "AND EXISTS (SELECT 1 FROM channels c WHERE c.id = m.channel_id)";
constexpr std::string_view kSelect = "SELECT data FROM messages WHERE id = ?1";

}  // namespace

std::optional<json> find(db::Conn& conn, std::uint64_t id) {
  return load_record(conn, kSelectInLiveChannel, id);
}

std::optional<json> find_row(db::Conn& conn, std::uint64_t id) {
  return load_record(conn, kSelect, id);
}

}  // namespace orvo::store::messages
