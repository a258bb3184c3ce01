// Messages, offered to the support front end also as comments: sending (claiming pending
// attachments), reading, listing, editing and soft deletion, with the search index kept in step.

#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "call/params.hpp"
#include "call/rpc_error.hpp"
#include "domain/activity.hpp"
#include "domain/attachments.hpp"
#include "domain/channel_access.hpp"
#include "domain/listed_messages.hpp"
#include "domain/message_records.hpp"
#include "events/fanout.hpp"
#include "handlers/families.hpp"
#include "handlers/write_unit.hpp"
#include "identity/caller_identity.hpp"
#include "permissions/permissions.hpp"
#include "state/app_state.hpp"
#include "tables/attachment_claims.hpp"
#include "tables/channels.hpp"
#include "tables/messages.hpp"
#include "tables/users.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "validation/records.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

constexpr std::int64_t kDefaultLimit = 50;

store::Message load_live_message(db::Conn& conn, std::uint64_t id) {
  auto message = store::messages::find_message(conn, id);
  if (!message) throw RpcError::not_found(fmt::format("Message {} not found", id));
  if (message->deleted_at.value())
    throw RpcError::not_found(fmt::format("Message {} has been deleted", id));
  return std::move(*message);
}

// Authors edit and delete their own messages; anyone else needs the right in the workspace.
void authorise_change(db::Conn& conn, const Caller& caller, const json& message,
                      std::string_view action) {
  const auto user = require_caller(caller);
  if (!user || lenient_id(message, "user_id") == user) return;
  const auto channel_id = lenient_id(message, "channel_id");
  const auto channel = channel_id ? store::channels::find(conn, *channel_id) : std::nullopt;
  if (!channel) throw RpcError::internal({"message channel could not be read"});
  check_permission(conn, caller, action, channel_workspace(*channel));
}

// message.send's input, checked before the database is touched.
struct Outgoing {
  MessageSend input;
  std::uint64_t sender;  // whose message it is
  std::uint64_t actor;   // who sends it: the caller, or the sender in development mode
  std::string content;
  std::int64_t channel_row;
  std::int64_t sender_row;
};

Outgoing read_outgoing(json params, const Caller& caller) {
  auto input = parse_input<MessageSend>(std::move(params));
  const std::uint64_t sender = self_user_id(input.user_id, caller);
  std::string content;
  if (input.content && !trim_white_space(*input.content).empty()) {
    std::string checked = *input.content;
    if (auto error = check_text(TextKind::MessageContent, checked)) {
      throw RpcError::validation(*error, {{"field", "content"}});
    }
    content = *input.content;
  } else if (!input.attachment_ids || input.attachment_ids->empty()) {
    throw RpcError::invalid_field("message must have content or attachments", "content",
                                  "empty_without_attachments");
  }
  require_caller(caller);
  const std::uint64_t actor = caller.user_id.value_or(sender);
  const std::int64_t channel_row = storable_id(input.channel_id, "channel_id");
  const std::int64_t sender_row = storable_id(sender, "user_id");
  if (input.thread_id) storable_id(*input.thread_id, "thread_id");
  return {std::move(input), sender, actor, std::move(content), channel_row, sender_row};
}

// Members of the channel send; anyone else needs the right in its workspace. A reply stays in
// its root's channel: a thread elsewhere would carry the reply to readers of another channel and
// count it there.
void authorise_send(db::Conn& conn, const Caller& caller, const Outgoing& out) {
  if (!store::users::exists(conn, out.actor)) throw store::users::not_found(out.actor);
  const json channel = store::channels::get(conn, out.input.channel_id);
  // A membership that cannot be read counts as none: the permission check decides.
  if (!store::channels::is_member_or_false(conn, out.input.channel_id, out.actor)) {
    check_permission(conn, caller, "message.send", channel_workspace(channel));
  }
  if (out.input.thread_id &&
      !store::messages::is_thread_root(conn, *out.input.thread_id, out.channel_row)) {
    throw RpcError::invalid_field("thread_id must be a top-level message of this channel",
                                  "thread_id", "invalid");
  }
}

// Every attachment named must be a pending upload of the sender; all are checked before any is
// claimed.
void claim_attachments(db::Conn& conn, std::int64_t message_id, const IdList& attachment_ids,
                       std::uint64_t sender) {
  std::vector<std::pair<std::int64_t, store::ClaimedAttachment>> claims;
  for (const auto attachment : attachment_ids) {
    const auto row = lookup_id(attachment);
    auto pending = row ? store::attachment_claims::find_pending(conn, *row) : std::nullopt;
    if (!pending) {
      throw RpcError::validation(
          fmt::format("attachment {} is not a pending upload (already claimed or missing)",
                      attachment),
          {{"attachment_id", attachment}, {"field", "attachment_ids"}, {"reason", "not_pending"}});
    }
    if (store::attachment_claims::uploaded_by_other(*pending, sender)) {
      throw RpcError::permission_denied(
          fmt::format("attachment {} was uploaded by a different user", attachment));
    }
    claims.emplace_back(*row, std::move(*pending));
  }
  for (auto& [row, attachment] : claims) {
    store::attachment_claims::claim(conn, row, message_id, std::move(attachment));
  }
}

// Writes the message, its search entry and its claims; returns the record as answered.
json insert_message(db::Conn& conn, const Outgoing& out, const std::string& now) {
  const auto& input = out.input;
  store::Message draft;
  draft.channel_id = out.channel_row;
  draft.thread_id = input.thread_id
                        ? store::Nullable<std::int64_t>(static_cast<std::int64_t>(*input.thread_id))
                        : store::kNull;
  draft.user_id = out.sender_row;
  draft.content = out.content;
  draft.edited_at = store::kNull;
  draft.deleted_at = store::kNull;
  draft.created_at = now;
  draft.updated_at = now;
  const auto message = store::messages::create(conn, std::move(draft));
  const std::int64_t id = *message.id;
  json record = store::record_json(message);
  store::messages::index_after_calls(conn, id, out.content);
  // A new message owns only what this call claimed.
  record["attachments"] = json::array();
  if (input.attachment_ids && !input.attachment_ids->empty()) {
    claim_attachments(conn, id, *input.attachment_ids, out.sender);
    const json files = fetch_attachments_for_messages(
        conn, std::vector<std::uint64_t>{static_cast<std::uint64_t>(id)});
    if (const auto mine = files.find(std::to_string(id)); mine != files.end()) {
      record["attachments"] = *mine;
    }
  }
  return record;
}

Async<HandlerResult> message_send(AppState& state, json params, const CallContext& call) {
  const Outgoing out = read_outgoing(std::move(params), call.caller);
  const std::string now = utc_now_text();
  json record;
  Outbox events(state.bus);
  // Checks and writes run as one unit on the writer: nothing can change in between.
  co_await write_unit(state, call, [&](db::Conn& conn) {
    authorise_send(conn, call.caller, out);
    record = insert_message(conn, out, now);
    const auto channel = out.input.channel_id;
    log_activity_or_warn(
        conn, store::channels::workspace_of(conn, channel), out.sender, "message.send",
        {{"channel_id", channel}, {"id", record["id"]}, {"thread_id", record["thread_id"]}});
    events.to_channel(conn, channel, UserEvent::message_created(record));
  });
  co_return HandlerResult{std::move(record), events.take()};
}

HandlerResult message_get(AppState& state, json params, const CallContext& call) {
  const std::uint64_t id = required_id(params, "id");
  auto conn = state.db->read();
  json message = store::record_json(load_live_message(*conn, id));
  // Found with its channel, so only whether the caller may see that channel is left to ask.
  if (const auto channel = lenient_id(message, "channel_id")) {
    visible_channel(*conn, call.caller, *channel);
  }
  json one = json::array({std::move(message)});
  attach_files(*conn, one);
  return std::move(one[0]);
}

HandlerResult message_list(AppState& state, json params, const CallContext& call) {
  const std::uint64_t channel_id = required_id(params, "channel_id");
  const std::int64_t limit = list_limit(params, kDefaultLimit);
  const auto before_it = params.find("before");
  const std::optional<std::string> before = before_it != params.end() && before_it->is_string()
                                                ? std::optional(before_it->get<std::string>())
                                                : std::nullopt;
  const auto since_id = optional_id(params, "since_id");
  const auto before_id = page_cursor(params, "before_id");

  const auto channel_row = lookup_id(channel_id);
  if (!channel_row) return json::array();
  store::TopLevelPage page{before, std::nullopt, std::nullopt, limit};
  if (since_id && !(page.since_row = lookup_id(*since_id))) {
    return json::array();  // nothing lies above the largest id
  }
  if (before_id && !(page.before_row = lookup_id(*before_id))) {
    return json::array();  // no row has such an id
  }

  auto conn = state.db->read();
  if (!visible_channel(*conn, call.caller, channel_id)) return json::array();
  auto stored = store::messages::top_level(*conn, *channel_row, page);  // newest first
  std::reverse(stored.begin(), stored.end());
  return listed_messages(*conn, stored);
}

Async<HandlerResult> message_update(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<MessageUpdate>(std::move(params));
  Outbox events(state.bus);
  // The record and its index row change in one unit: a crash between the two would leave the
  // index with the old text.
  json message = co_await write_unit(state, call, [&](db::Conn& conn) {
    auto live = load_live_message(conn, input.id);
    authorise_change(conn, call.caller, store::record_json(live), "message.update");
    const std::string now = utc_now_text();
    live.content = input.content.value;
    live.edited_at = now;
    live.updated_at = now;
    const auto row = static_cast<std::int64_t>(input.id);  // found, so it fits
    store::messages::save(conn, row, live);
    store::messages::index_after_calls(conn, row, input.content.value);
    json found = store::record_json(live);
    if (const auto channel = optional_id(found, "channel_id")) {
      events.to_channel(conn, *channel, UserEvent::message_updated(found));
    }
    return found;
  });
  co_return HandlerResult{std::move(message), events.take()};
}

Async<HandlerResult> message_delete(AppState& state, json params, const CallContext& call) {
  const std::uint64_t id = required_id(params, "id");
  Outbox events(state.bus);
  // One unit, so that a crash cannot leave a deleted message searchable.
  co_await write_unit(state, call, [&](db::Conn& conn) {
    auto message = store::messages::find_message(conn, id);
    if (!message) throw RpcError::not_found(fmt::format("Comment {} not found", id));
    const auto row = static_cast<std::int64_t>(id);  // found, so it fits
    authorise_change(conn, call.caller, store::record_json(*message), "message.delete");
    const std::string now = utc_now_text();
    message->deleted_at = now;
    message->updated_at = now;
    store::messages::save(conn, row, *message);
    store::messages::index_after_calls(conn, row, std::nullopt);
    const auto channel = optional_id(store::record_json(*message), "channel_id");
    log_activity_or_warn(conn, store::channels::workspace_of(conn, channel), call.caller.user_id,
                         "message.delete",
                         {{"channel_id", channel ? json(*channel) : json(nullptr)}, {"id", id}});
    if (channel) events.to_channel(conn, *channel, UserEvent::message_deleted(id, *channel));
  });
  co_return HandlerResult{json{{"deleted", true}, {"id", id}}, events.take()};
}

constexpr std::array kMethods{
    Method{
        "message.send", message_send,
        "Sends a message (or a reply with thread_id), claiming the caller's pending attachments."}
        .limited_as(RateClass::Send),
    Method{"message.get", message_get, "One live message with its attachments."}
        .limited_as(RateClass::Read)
        .only_reads()
        .wait_free(),
    Method{
        "message.list", message_list,
        "The newest top-level live messages of a channel, returned oldest first, with attachments."}
        .limited_as(RateClass::Read)
        .only_reads()
        .wait_free(),
    Method{"message.update", message_update, "Replaces the text of a live message."},
    Method{"message.delete", message_delete, "Soft-deletes a message."},
    // The support front end speaks of comments: the same handlers under a second name.
    Method{"comment.create", message_send,
           "Same as message.send: Sends a message (or a reply with thread_id), claiming the "
           "caller's pending attachments."},
    Method{"comment.get", message_get,
           "Same as message.get: One live message with its attachments."}
        .limited_as(RateClass::Read)
        .only_reads(),
    Method{"comment.list", message_list,
           "Same as message.list: The newest top-level live messages of a channel, returned oldest "
           "first, with attachments."}
        .limited_as(RateClass::Read)
        .only_reads()
        .wait_free(),
    Method{"comment.update", message_update,
           "Same as message.update: Replaces the text of a live message."},
    Method{"comment.delete", message_delete, "Same as message.delete: Soft-deletes a message."},
};

}  // namespace

std::span<const Method> message_methods() {
  return kMethods;
}

}  // namespace orvo::handlers
