// Read cursors: the last message a user has read in a channel, and unread badges.

#include <array>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "events/fanout.hpp"
#include "handlers/families.hpp"
#include "handlers/write_unit.hpp"
#include "identity/caller_identity.hpp"
#include "state/app_state.hpp"
#include "tables/read_cursors.hpp"
#include "util/time.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

// Stores how far a user has read in a channel, and answers with that cursor or with unread counts.
// Each handler requires a channel or workspace id and settles the user through self_user_id.
// read_mark checks that the ids can be stored, saves the cursor in a write unit and then queues an
// event for the same user; the other two only read.
Async<HandlerResult> read_mark(AppState& state, json params, const CallContext& call) {
  const std::uint64_t channel = strict_id(params, "channel_id");
  const std::uint64_t user = self_user_id(params, call.caller);
  const auto last_read = optional_id(params, "last_read_msg");
  // All three are stored.
  const std::int64_t channel_row = storable_id(channel, "channel_id");
  const std::int64_t user_row = storable_id(user, "user_id");
  if (last_read) storable_id(*last_read, "last_read_msg");
  store::ReadCursor cursor;
  cursor.channel_id = channel_row;
  cursor.user_id = user_row;
  cursor.last_read_at = utc_now_text();
  // An absent last_read_msg is stored as null. The new value is not compared with the stored one,
  // which is what lets the cursor move backwards.
  cursor.last_read_msg = last_read
                             ? store::Nullable<std::int64_t>(static_cast<std::int64_t>(*last_read))
                             : store::kNull;
  co_await write_unit(state, call, [&](db::Conn& conn) {
    store::read_cursors::save(conn, channel_row, user_row, cursor);
  });
  // Made only after the unit has finished: a failed write throws at the co_await above and
  // announces nothing. The one recipient is already known, so no connection is needed to find an
  // audience.
  Outbox events(state.bus);
  events.to_user(user, UserEvent::read_updated(user, channel, last_read));
  co_return HandlerResult{store::record_json(cursor), events.take()};
}

HandlerResult read_get(AppState& state, json params, const CallContext& call) {
  const std::uint64_t channel = strict_id(params, "channel_id");
  const std::uint64_t user = self_user_id(params, call.caller);
  // Answers for a channel the user has not marked yet: the ids are echoed and both cursor fields
  // are null, so this is no error.
  const json fallback{{"channel_id", channel},
                      {"user_id", user},
                      {"last_read_at", nullptr},
                      {"last_read_msg", nullptr}};
  const auto cursor = store::read_cursors::find(*state.db->read(), channel, user);
  if (!cursor) return fallback;
  return store::record_json(*cursor);
}

HandlerResult read_unread_counts(AppState& state, json params, const CallContext& call) {
  const std::uint64_t workspace = strict_id(params, "workspace_id");
  const std::uint64_t user = self_user_id(params, call.caller);
  json counts = json::object();
  for (const auto& [channel, unread] :
       store::read_cursors::unread_counts(*state.db->read(), workspace, user)) {
    // JSON object keys are strings, so channel 7 with 3 unread messages becomes "7": 3. A channel
    // the query does not return has no key at all.
    counts[std::to_string(channel)] = unread;
  }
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

// The table has static storage, so the span stays valid after the return.
std::span<const Method> read_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
