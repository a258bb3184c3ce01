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
#include "domain/message_queries.hpp"
#include "domain/message_records.hpp"
#include "fanout/fanout.hpp"
#include "handlers/families.hpp"
#include "identity/caller_identity.hpp"
#include "permissions/permissions.hpp"
#include "state/app_state.hpp"
#include "store/channels.hpp"
#include "store/messages.hpp"
#include "store/stored_records.hpp"
#include "store/users.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "validation/records.hpp"

namespace orvo::handlers {

namespace {

using nlohmann::json;

constexpr std::int64_t kDefaultLimit = 50;

constexpr std::string_view kInsert =
    "INSERT INTO messages (channel_id, thread_id, user_id, created_at, data) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kUpdateData = "UPDATE messages SET data = ?1 WHERE id = ?2";
constexpr std::string_view kIndex =
    "INSERT OR REPLACE INTO messages_fts(rowid, content, channel) "
    "SELECT ?1, ?2, channel_id FROM messages WHERE id = ?1";
constexpr std::string_view kUnindex = "DELETE FROM messages_fts WHERE rowid = ?1";
constexpr std::string_view kPendingAttachment =
    "SELECT data FROM attachments WHERE id = ?1 AND message_id IS NULL";
constexpr std::string_view kClaimAttachment =
    "UPDATE attachments SET message_id = ?1 WHERE id = ?2 AND message_id IS NULL";
constexpr std::string_view kUpdateAttachment = "UPDATE attachments SET data = ?1 WHERE id = ?2";
constexpr std::string_view kIsThreadRoot =
    "SELECT COUNT(*) FROM messages WHERE id = ?1 AND channel_id = ?2 AND thread_id IS NULL";

// Search-index writes never fail the change they mirror; they run after the group's calls (see
// Conn::after_calls), in the same commit as the change.
void mirror_index(db::Conn& conn, std::int64_t id, std::optional<std::string> content) {
  conn.after_calls([id, content = std::move(content)](db::Conn& writer) {
    try {
      if (content) {
        writer.prepare(kIndex).bind(1, id).bind(2, *content).run();
      } else {
        writer.prepare(kUnindex).bind(1, id).run();
      }
    } catch (const std::exception&) {
    }
  });
}

json load_live_message(db::Conn& conn, std::uint64_t id) {
  auto message = store::messages::find(conn, id);
  if (!message) throw RpcError::not_found(fmt::format("Message {} not found", id));
  if (is_deleted_message(*message))
    throw RpcError::not_found(fmt::format("Message {} has been deleted", id));
  return std::move(*message);
}

// Whether `id` names a top-level message of the channel.
bool is_thread_root(db::Conn& conn, std::uint64_t id, std::int64_t channel_row) {
  const auto row = lookup_id(id);
  if (!row) return false;
  auto stmt = conn.prepare(kIsThreadRoot);
  stmt.bind(1, *row).bind(2, channel_row);
  return stmt.step() && stmt.int64(0) > 0;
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
  if (out.input.thread_id && !is_thread_root(conn, *out.input.thread_id, out.channel_row)) {
    throw RpcError::invalid_field("thread_id must be a top-level message of this channel",
                                  "thread_id", "invalid");
  }
}

// Every attachment named must be a pending upload of the sender; all are checked before any is
// claimed.
void claim_attachments(db::Conn& conn, std::int64_t message_id, const IdList& attachment_ids,
                       std::uint64_t sender) {
  std::vector<std::pair<std::int64_t, json>> claims;
  for (const auto attachment : attachment_ids) {
    const auto row = lookup_id(attachment);
    auto pending = row ? load_record(conn, kPendingAttachment, *row) : std::nullopt;
    if (!pending) {
      throw RpcError::validation(
          fmt::format("attachment {} is not a pending upload (already claimed or missing)",
                      attachment),
          {{"attachment_id", attachment}, {"field", "attachment_ids"}, {"reason", "not_pending"}});
    }
    const auto uploader = pending->is_object() ? pending->find("uploaded_by") : pending->end();
    if (pending->is_object() && uploader != pending->end() && uploader->is_number_integer() &&
        !(is_id_value(*uploader) && uploader->get<std::uint64_t>() == sender)) {
      throw RpcError::permission_denied(
          fmt::format("attachment {} was uploaded by a different user", attachment));
    }
    claims.emplace_back(*row, std::move(*pending));
  }
  for (auto& [row, attachment] : claims) {
    conn.prepare(kClaimAttachment).bind(1, message_id).bind(2, row).run();
    attachment["message_id"] = message_id;
    conn.prepare(kUpdateAttachment).bind(1, to_stored_text(attachment)).bind(2, row).run();
  }
}

// Writes the message, its search entry and its claims; returns the record as answered.
json insert_message(db::Conn& conn, const Outgoing& out, const std::string& now) {
  const auto& input = out.input;
  auto insert = conn.prepare(kInsert);
  insert.bind(1, out.channel_row);
  if (input.thread_id) {
    insert.bind(2, static_cast<std::int64_t>(*input.thread_id));
  } else {
    insert.bind_null(2);
  }
  insert.bind(3, out.sender_row).bind(4, now).bind(5, std::string_view()).run();
  const std::int64_t id = conn.last_insert_rowid();
  json record = {{"id", id},
                 {"channel_id", input.channel_id},
                 {"thread_id", input.thread_id ? json(*input.thread_id) : json(nullptr)},
                 {"user_id", out.sender},
                 {"content", out.content},
                 {"edited_at", nullptr},
                 {"deleted_at", nullptr},
                 {"created_at", now},
                 {"updated_at", now}};
  conn.prepare(kUpdateData).bind(1, to_stored_text(record)).bind(2, id).run();
  mirror_index(conn, id, out.content);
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

HandlerResult message_send(AppState& state, json params, const CallContext& call) {
  const Outgoing out = read_outgoing(std::move(params), call.caller);
  const std::string now = utc_now_text();
  json record;
  Outbox events(state.bus);
  // Checks and writes run as one unit on the writer: nothing can change in between.
  state.db->write([&](db::Conn& conn) {
    authorise_send(conn, call.caller, out);
    record = insert_message(conn, out, now);
    const auto channel = out.input.channel_id;
    log_activity_or_warn(
        conn, store::channels::workspace_of(conn, channel), out.sender, "message.send",
        {{"channel_id", channel}, {"id", record["id"]}, {"thread_id", record["thread_id"]}});
    events.to_channel(conn, channel, UserEvent::message_created(record));
  });
  return {std::move(record), events.take()};
}

HandlerResult message_get(AppState& state, json params, const CallContext& call) {
  const std::uint64_t id = required_id(params, "id");
  auto conn = state.db->read();
  json message = load_live_message(*conn, id);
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
  // Built piece by piece, each placeholder numbered in order.
  std::string sql(kListTopLevel);
  int next = 2;
  if (before) sql += fmt::format(" AND created_at < ?{}", next++);
  const auto since_row = since_id ? lookup_id(*since_id) : std::nullopt;
  if (since_id && !since_row) return json::array();  // nothing lies above the largest id
  if (since_id) sql += fmt::format(" AND id > ?{}", next++);
  const auto before_row = before_id ? lookup_id(*before_id) : std::nullopt;
  if (before_id && !before_row) return json::array();  // no row has such an id
  // A cursor from another channel, or none at all, compares as NULL: an empty page.
  if (before_id) {
    sql += fmt::format(
        " AND (created_at, id) < (SELECT created_at, id FROM messages WHERE id = ?{} AND "
        "channel_id = ?1)",
        next++);
  }
  sql += kListNewestFirst;
  sql += fmt::format(" LIMIT ?{}", next);

  auto conn = state.db->read();
  if (!visible_channel(*conn, call.caller, channel_id)) return json::array();
  std::vector<std::string> stored;  // newest first
  {
    auto stmt = conn->prepare(sql);
    int index = 1;
    stmt.bind(index++, *channel_row);
    if (before) stmt.bind(index++, *before);
    if (since_row) stmt.bind(index++, *since_row);
    if (before_row) stmt.bind(index++, *before_row);
    stmt.bind(index, limit);
    while (stmt.step()) stored.push_back(stmt.text(0));
  }
  std::reverse(stored.begin(), stored.end());
  return listed_messages(*conn, stored);
}

HandlerResult message_update(AppState& state, json params, const CallContext& call) {
  const auto input = parse_input<MessageUpdate>(std::move(params));
  Outbox events(state.bus);
  // The record and its index row change in one unit: a crash between the two would leave the
  // index with the old text.
  json message = state.db->write([&](db::Conn& conn) {
    json found = load_live_message(conn, input.id);
    authorise_change(conn, call.caller, found, "message.update");
    const std::string now = utc_now_text();
    found["content"] = input.content.value;
    found["edited_at"] = now;
    found["updated_at"] = now;
    const auto row = static_cast<std::int64_t>(input.id);
    conn.prepare(kUpdateData).bind(1, to_stored_text(found)).bind(2, row).run();
    mirror_index(conn, row, input.content.value);
    if (const auto channel = optional_id(found, "channel_id")) {
      events.to_channel(conn, *channel, UserEvent::message_updated(found));
    }
    return found;
  });
  return {std::move(message), events.take()};
}

HandlerResult message_delete(AppState& state, json params, const CallContext& call) {
  const std::uint64_t id = required_id(params, "id");
  Outbox events(state.bus);
  // One unit, so that a crash cannot leave a deleted message searchable.
  state.db->write([&](db::Conn& conn) {
    auto message = store::messages::find(conn, id);
    if (!message) throw RpcError::not_found(fmt::format("Comment {} not found", id));
    const auto row = static_cast<std::int64_t>(id);  // found, so it fits
    authorise_change(conn, call.caller, *message, "message.delete");
    const std::string now = utc_now_text();
    (*message)["deleted_at"] = now;
    (*message)["updated_at"] = now;
    conn.prepare(kUpdateData).bind(1, to_stored_text(*message)).bind(2, row).run();
    mirror_index(conn, row, std::nullopt);
    const auto channel = optional_id(*message, "channel_id");
    log_activity_or_warn(conn, store::channels::workspace_of(conn, channel), call.caller.user_id,
                         "message.delete",
                         {{"channel_id", channel ? json(*channel) : json(nullptr)}, {"id", id}});
    if (channel) events.to_channel(conn, *channel, UserEvent::message_deleted(id, *channel));
  });
  return {json{{"deleted", true}, {"id", id}}, events.take()};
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
