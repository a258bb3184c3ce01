// Threads, pins and full-text search over messages.

#include <array>

#include <fmt/format.h>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "domain/activity.hpp"
#include "domain/channel_access.hpp"
#include "domain/message_records.hpp"
#include "events/fanout.hpp"
#include "handlers/families.hpp"
#include "handlers/write_unit.hpp"
#include "permissions/permissions.hpp"
#include "state/app_state.hpp"
#include "tables/channels.hpp"
#include "tables/message_search.hpp"
#include "tables/messages.hpp"
#include "tables/stored_records.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

// Serves threads, pins and message search as JSON. The channel and thread reads answer an empty
// list both for an id without a row and for a channel the caller may not see; search hands the
// caller and workspace to its query instead. Stored message texts pass through add_if_live, which
// drops deleted and unparsable ones. Pinning and unpinning share set_pinned: one write unit finds
// the message, checks membership and the cap, saves, logs the activity and queues the event, which
// leaves with the result.
constexpr std::int64_t kDefaultLimit = 50;
constexpr std::int64_t kPinCap = 100;

// Adds the stored record unless it does not parse or is deleted.
void add_if_live(json& messages, const std::string& stored) {
  // With Unparsable::Skip a broken record comes back empty, so one bad row is left out instead of
  // failing the whole list.
  auto message = parse_record(stored, Unparsable::Skip);
  if (!message || !message->is_object() || is_deleted_message(*message)) return;
  messages.push_back(std::move(*message));
}

// Live records among the stored ones.
json live_messages(const std::vector<std::string>& stored) {
  // Starts as an array so that no live records gives [] and not null.
  json messages = json::array();
  for (const auto& text : stored) add_if_live(messages, text);
  return messages;
}

HandlerResult thread_list(AppState& state, json params, const CallContext& call) {
  const std::uint64_t channel_id = strict_id(params, "channel_id");
  json threads = json::array();
  const auto row = lookup_id(channel_id);
  if (!row) return threads;
  auto conn = state.db->read();
  // A hidden channel gets the same empty list as one without threads, so the answer does not tell
  // them apart.
  if (!visible_channel(*conn, call.caller, channel_id)) return threads;
  for (const auto& [record, reply_count] : store::messages::thread_roots(*conn, *row)) {
    // reply_count comes from the query beside the record and is added only to the outgoing JSON,
    // not to the stored message.
    json root = store::record_json(record);
    root["reply_count"] = reply_count;
    threads.push_back(std::move(root));
  }
  return threads;
}

HandlerResult thread_replies(AppState& state, json params, const CallContext& call) {
  const std::uint64_t thread_id = strict_id(params, "thread_id");
  const std::int64_t limit = list_limit(params, kDefaultLimit);
  const auto after_id = page_cursor(params, "after_id");
  json replies = json::array();
  const auto row = lookup_id(thread_id);
  const auto after_row = after_id ? lookup_id(*after_id) : std::nullopt;
  // A cursor that was given but has no row ends the paging here. Passed on, it would look like no
  // cursor at all and start the thread again from its beginning.
  if (!row || (after_id && !after_row)) return replies;
  auto conn = state.db->read();
  // The thread is its root's: without a root (or its channel) there is none, and reading it is
  // reading the root's channel.
  const auto channel = store::messages::root_channel(*conn, *row);
  // The sign is checked before the cast: -1 would turn into 18446744073709551615 and be looked up
  // as a channel id.
  if (!channel || *channel < 0 ||
      !visible_channel(*conn, call.caller, static_cast<std::uint64_t>(*channel))) {
    return replies;
  }
  // The limit goes to the query and the filter runs on its result, so a page may hold fewer than
  // limit entries without being the last.
  replies = live_messages(store::messages::replies(*conn, *row, *channel, limit, after_row));
  if (!replies.empty()) attach_files(*conn, replies);
  return replies;
}

// Pinning and unpinning: members of the message's channel only (development mode without a
// caller skips that; a membership that cannot be read counts as none). The cap is counted on the
// writer in the same unit as the write, so two pins cannot both pass a count of 99.
void check_pin(db::Conn& conn, std::optional<std::uint64_t> caller, const json& message,
               bool pinned) {
  // A message without a usable channel_id has no members to check against, so any known caller is
  // refused.
  const auto channel = lenient_id(message, "channel_id");
  if (caller && (!channel || !store::channels::is_member_or_false(conn, *channel, *caller))) {
    throw RpcError::permission_denied("not a channel member");
  }
  // The cap concerns new pins only. Unpinning, and pinning a message whose pinned field is already
  // true, pass even when the channel is full.
  if (!pinned || message.value("pinned", json()) == json(true)) return;
  const auto channel_row = channel ? lookup_id(*channel) : std::nullopt;
  // Stays empty when the message has no channel row or the count fails; the comparison below is
  // then skipped.
  std::optional<std::int64_t> live_pins;
  try {
    if (channel_row) live_pins = store::messages::live_pin_count(conn, *channel_row);
  } catch (const std::exception&) {
    // An uncountable cap does not block the pin.
  }
  // The message itself is not among those counted: with 99 live pins this one passes and becomes
  // the 100th, with 100 it is refused.
  if (live_pins && *live_pins >= kPinCap) {
    throw RpcError::conflict(
        fmt::format("channel has reached the {} pin cap — unpin something first", kPinCap));
  }
}

// Takes params by reference, which must outlive the suspension at write_unit. message_pin and
// message_unpin hold them in their own coroutine frames and await this call, so they do.
Async<HandlerResult> set_pinned(AppState& state, const json& params, const CallContext& call,
                                bool pinned) {
  const Caller& call_caller = call.caller;
  const std::uint64_t id = required_id(params, "id");
  Outbox events(state.bus);
  co_await write_unit(state, call, [&](db::Conn& conn) {
    auto message = store::messages::find_message(conn, id);
    if (!message) throw RpcError::not_found(fmt::format("Message {} not found", id));
    const auto row = static_cast<std::int64_t>(id);  // found, so it fits
    const auto caller = require_caller(call_caller);
    // Throws before the message is changed, so a refusal leaves nothing to save, log or announce.
    check_pin(conn, caller, store::record_json(*message), pinned);
    message->rest["pinned"] = pinned;
    if (pinned) {
      // check_pin let only a member of the channel through, so the id fits.
      message->pinned_by = caller ? store::Nullable(static_cast<std::int64_t>(*caller))
                                  : store::Nullable<std::int64_t>(store::kNull);
    } else {
      // The field can sit in two places: the typed member, and rest for a value of another type.
      // Both are cleared, or an old pinned_by could survive the unpin.
      message->pinned_by = {};
      message->rest.erase("pinned_by");
    }
    store::messages::save(conn, row, *message);
    // Taken after the changes, so the activity entry below draws its channel from the record as
    // saved.
    const json stored = store::record_json(*message);
    const auto workspace = store::channels::workspace_of(conn, optional_id(stored, "channel_id"));
    log_activity_or_warn(conn, workspace, caller, pinned ? "message.pin" : "message.unpin",
                         {{"channel_id", stored.value("channel_id", json())}, {"id", id}});
    // The event names the channel as its record has it once stored.
    const auto channel = store::messages::record_channel(conn, row);
    // Without a usable channel the pin is still saved and logged; there is just nobody to announce
    // it to.
    if (channel && *channel >= 0) {
      const auto to = static_cast<std::uint64_t>(*channel);
      events.to_channel(conn, to, UserEvent::message_pin_updated(id, to, pinned));
    }
  });
  co_return HandlerResult{json{{"id", id}, {"pinned", pinned}}, events.take()};
}

// Keep params a by-value parameter: set_pinned refers to it until the co_await completes.
Async<HandlerResult> message_pin(AppState& state, json params, const CallContext& call) {
  co_return co_await set_pinned(state, params, call, true);
}

Async<HandlerResult> message_unpin(AppState& state, json params, const CallContext& call) {
  co_return co_await set_pinned(state, params, call, false);
}

HandlerResult message_list_pinned(AppState& state, json params, const CallContext& call) {
  const std::uint64_t channel_id = required_id(params, "channel_id");
  const auto row = lookup_id(channel_id);
  if (!row) return json::array();
  auto conn = state.db->read();
  // Checked on the same connection that then reads the pins, and before any message text is
  // fetched.
  if (!visible_channel(*conn, call.caller, channel_id)) return json::array();
  return live_messages(store::messages::live_pinned(*conn, *row));
}

// "relevance" (the default) or "recent".
store::message_search::Order search_order(const json& params) {
  const auto order = params.find("order");
  // Absent, null and "relevance" mean the same. The match is exact: "Recent" or a number falls
  // through to the error at the end.
  if (order == params.end() || order->is_null() || *order == "relevance") {
    return store::message_search::Order::Relevance;
  }
  if (*order == "recent") return store::message_search::Order::Recent;
  throw RpcError::invalid_field("order must be \"relevance\" or \"recent\"", "order", "invalid");
}

HandlerResult message_search(AppState& state, json params, const CallContext& call) {
  const auto query = params.find("query");
  if (query == params.end() || !query->is_string()) {
    throw RpcError::invalid_field("query required", "query", "missing");
  }
  // FTS5 reads the match expression only up to a NUL and then finds the phrase unterminated:
  // refuse it as the input error it is.
  if (query->get_ref<const std::string&>().find('\0') != std::string::npos) {
    throw RpcError::invalid_field("query must not contain NUL", "query", "invalid");
  }
  const auto caller = call.caller.user_id;
  // The limit, the workspace and the order are all checked before a connection is taken, so bad
  // input costs no database work.
  const std::int64_t limit = list_limit(params, kDefaultLimit);
  const auto workspace = optional_id(params, "workspace_id");
  const auto order = search_order(params);
  const auto workspace_row = workspace ? lookup_id(*workspace) : std::nullopt;
  const auto caller_row = caller ? lookup_id(*caller) : std::nullopt;
  // An id that was given but has no row must stop here: its empty row looks just like an id that
  // was not given, and the search would run without that filter.
  if ((workspace && !workspace_row) || (caller && !caller_row)) return json::array();

  auto conn = state.db->read();
  json messages = json::array();
  for (const auto& text :
       store::message_search::find(*conn, query->get<std::string>(), {caller_row, workspace_row},
                                   order, static_cast<std::size_t>(limit))) {
    // Hits are filtered after the query has applied the limit, so fewer than limit messages may
    // come back.
    add_if_live(messages, text);
  }
  return messages;
}

// The comment.* names run the same handlers as their message.* twins, so a change to a handler
// reaches both. Rate class and read-only marks belong to each entry and have to be kept equal by
// hand.
constexpr std::array kMethods{
    Method{"thread.list", thread_list,
           "Live top-level messages of a channel that have live replies, newest first, with "
           "reply_count."}
        .limited_as(RateClass::Read)
        .only_reads()
        .wait_free(),
    Method{"thread.replies", thread_replies,
           "The live replies of a thread, oldest first, with attachments."}
        .only_reads()
        .wait_free(),
    Method{"message.search", message_search,
           "Full-text search; the query is matched as one phrase."}
        .limited_as(RateClass::Read)
        .only_reads(),
    Method{"message.pin", message_pin,
           "Pins a message (members of its channel only; at most 100 live pins per channel)."},
    Method{"message.unpin", message_unpin, "Unpins a message (members of its channel only)."},
    Method{"message.list_pinned", message_list_pinned,
           "The live pinned messages of a channel, newest first (at most 100)."}
        .only_reads(),
    Method{"comment.search", message_search,
           "Same as message.search: Full-text search; the query is matched as one phrase."}
        .limited_as(RateClass::Read)
        .only_reads(),
    Method{"comment.pin", message_pin,
           "Same as message.pin: Pins a message (members of its channel only; at most 100 live "
           "pins per channel)."},
    Method{"comment.unpin", message_unpin,
           "Same as message.unpin: Unpins a message (members of its channel only)."},
    Method{"comment.list_pinned", message_list_pinned,
           "Same as message.list_pinned: The live pinned messages of a channel, newest first (at "
           "most 100)."}
        .only_reads(),
};

}  // namespace

// Hands out a view of the table, not a copy; the table is constant and lives as long as the
// program.
std::span<const Method> thread_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
