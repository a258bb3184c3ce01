// Read cursors: the last message a user has read in a channel, and unread badges.

#include <array>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "domain/message_queries.hpp"
#include "fanout/fanout.hpp"
#include "handlers/families.hpp"
#include "identity/caller_identity.hpp"
#include "state/app_state.hpp"
#include "store/stored_records.hpp"
#include "util/time.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

constexpr std::string_view kUpsert =
    "INSERT INTO read_cursors (channel_id, user_id, data) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(channel_id, user_id) DO UPDATE SET data = ?3";
// A cursor outlives its channel in the file; a deleted channel's reads as none.
constexpr std::string_view kSelect =
    "SELECT data FROM read_cursors WHERE channel_id = ?1 AND user_id = ?2 "
    "AND EXISTS (SELECT 1 FROM channels WHERE id = ?1)";

HandlerResult read_mark(AppState& state, json params, const CallContext& call) {
  const std::uint64_t channel = strict_id(params, "channel_id");
  const std::uint64_t user = self_user_id(params, call.caller);
  const auto last_read = optional_id(params, "last_read_msg");
  // All three are stored.
  const std::int64_t channel_row = storable_id(channel, "channel_id");
  const std::int64_t user_row = storable_id(user, "user_id");
  if (last_read) storable_id(*last_read, "last_read_msg");
  const json record{{"channel_id", channel},
                    {"user_id", user},
                    {"last_read_at", utc_now_text()},
                    {"last_read_msg", last_read ? json(*last_read) : json(nullptr)}};
  state.db->write([&](db::Conn& conn) {
    conn.prepare(kUpsert)
        .bind(1, channel_row)
        .bind(2, user_row)
        .bind(3, to_stored_text(record))
        .run();
  });
  Outbox events(state.bus);
  events.to_user(user, UserEvent::read_updated(user, channel, last_read));
  return {record, events.take()};
}

HandlerResult read_get(AppState& state, json params, const CallContext& call) {
  const std::uint64_t channel = strict_id(params, "channel_id");
  const std::uint64_t user = self_user_id(params, call.caller);
  const json fallback{{"channel_id", channel},
                      {"user_id", user},
                      {"last_read_at", nullptr},
                      {"last_read_msg", nullptr}};
  const auto channel_row = lookup_id(channel);
  const auto user_row = lookup_id(user);
  if (!channel_row || !user_row) return fallback;
  auto conn = state.db->read();
  auto stmt = conn->prepare(kSelect);
  stmt.bind(1, *channel_row).bind(2, *user_row);
  if (!stmt.step()) return fallback;
  return parse_stored(stmt.text(0));
}

HandlerResult read_unread_counts(AppState& state, json params, const CallContext& call) {
  const std::uint64_t workspace = strict_id(params, "workspace_id");
  const std::uint64_t user = self_user_id(params, call.caller);
  json counts = json::object();
  const auto workspace_row = lookup_id(workspace);
  const auto user_row = lookup_id(user);
  if (!workspace_row || !user_row) return counts;
  auto conn = state.db->read();
  auto stmt = conn->prepare(kUnreadCounts);
  stmt.bind(1, *user_row).bind(2, *workspace_row);
  while (stmt.step()) counts[std::to_string(stmt.int64(0))] = stmt.int64(1);
  return counts;
}

constexpr std::array kMethods{
    Method{"read.mark", read_mark,
           "Moves the user's read cursor in a channel (it may move backwards); announced to the "
           "user's other clients."},
    Method{"read.get", read_get, "The user's read cursor in a channel, or a default with nulls."}
        .limited_as(RateClass::Read)
        .only_reads(),
    // Not tried on the I/O thread: counting 200 channels takes about the budget of an attempt,
    // so most attempts gave up and the count ran twice.
    Method{"read.unread_counts", read_unread_counts,
           "Unread live top-level messages per non-archived member channel of a workspace."}
        .limited_as(RateClass::Read)
        .only_reads(),
};

}  // namespace

std::span<const Method> read_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
